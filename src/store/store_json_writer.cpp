/*
 * Turns the store's maps into one JSON object by appending to strings, without building a second
 * Json tree. Values go through one recursive writer, chats through a writer that can copy a page's
 * records as text nobody has parsed yet, and the top level joins chats, contacts and the optional
 * identity parts. With several workers, the chats are cut into contiguous runs, each written by
 * its own thread into its own string. The resulting pieces are valid JSON only when joined in
 * order: opening, runs, then the remainder.
 */
#include "store/store_json_writer.hpp"

#include <charconv>
#include <cstring>
#include <thread>

#include "core/crypto.hpp"
#include "core/json_text.hpp"
#include "platform/cpu_cores.hpp"

namespace lumorel {

namespace {

// ---- JSON writing ----

constexpr char kHex[] = "0123456789abcdef";

void append_u16(std::string& out, unsigned cp) {
    char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
    out.append(buf, 6);
}

// Bytes that cannot be copied as they are.
struct EscapeTable {
    // Indexed by the unsigned byte value. 0x7F stays false and is copied unchanged, since JSON
    // does not require it to be escaped.
    std::array<bool, 256> special{};
    EscapeTable() {
        for (int c = 0; c < 0x20; ++c) special[c] = true;
        special['"'] = special['\\'] = true;
        for (int c = 0x80; c < 256; ++c) special[c] = true;
    }
};
const EscapeTable kEscape;

// Copies runs of plain bytes in one append and stops only at bytes the table marks, so ordinary
// ASCII text costs a single copy. The index `i` is shared by the run scan, the short escapes and
// the UTF-8 decoding, and each of them has to move it forward for the loop to end.
void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        std::size_t start = i;
        while (i < n && !kEscape.special[p[i]]) ++i;
        if (i > start) out.append(s.data() + start, i - start);
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default: append_u16(out, c);
            }
            continue;
        }
        std::uint32_t cp = next_utf8_code_point(s, i);
        // Code points above 16 bits need a surrogate pair. For U+1F600 the remainder is 0xF600;
        // its upper bits give 0xD800 + 0x3D = 0xD83D and its lower ten bits 0xDC00 + 0x200 =
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u16(out, 0xD800 + (cp >> 10));
            append_u16(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u16(out, cp);
        }
    }
    out.push_back('"');
}

template <typename T>
void append_number(std::string& out, T value) {
    // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of
    // room and its error code is not looked at. It also ignores the locale, so no digit grouping
    // can get into the JSON.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void append_records(std::string& out, const std::vector<RecordPtr>& records) {
    out.push_back('[');
    // The flag follows what was written, not the index: with a null pointer in front, the first
    // real record still gets no comma before it.
    bool first = true;
    for (const auto& r : records) {
        if (!r) continue;
        if (!first) out += ", ";
        first = false;
        append_store_json(out, *r);
    }
    out.push_back(']');
}

}  // namespace

// Calls itself for nested values, so stack use grows with the nesting depth. It only appends,
// which lets callers build a larger document around the value in the same string.
void append_store_json(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                append_string(out, it.key());
                out += ": ";
                append_store_json(out, it.value());
            }
            out.push_back('}');
            return;
        }
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                append_store_json(out, item);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: append_number(out, v.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: append_number(out, v.get<std::uint64_t>()); return;
        // The library's own dump gives a float text that reads back to the same value and keeps it
        // a float, as in 1.0. It writes NaN and infinities as null.
        case Json::value_t::number_float: out += v.dump(); return;
        // JSON has no binary kind, so the bytes are written as a base64 string and a later parse
        // gives a string, not a binary value.
        case Json::value_t::binary: {
            const auto& bytes = v.get_binary();
            append_string(out, base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
            return;
        }
        default: out += "null"; return;
    }
}

void append_chat_json(std::string& out, const ChatRecord& chat) {
    out.push_back('{');
    bool first = true;
    if (chat.fields.is_object()) {
        for (auto it = chat.fields.begin(); it != chat.fields.end(); ++it) {
            // The messages are written from `chat.messages` below; a field of the same name would
            // put the key into the object twice.
            if (it.key() == "messages") continue;
            if (!first) out += ", ";
            first = false;
            append_string(out, it.key());
            out += ": ";
            append_store_json(out, it.value());
        }
    }
    if (chat.messages) {
        if (!first) out += ", ";
        out += "\"messages\": {";
        const MessagePage& page = *chat.messages;
        // Without a page the container is still written, as "messages": {}, which chat_from_json
        // turns back into a container whose `has_page` is false.
        if (page.has_page) {
            out += "\"messages\": {\"records\": ";
            // A page never read is written as the file held it.
            if (const EncodedPtr& text = page.encoded()) out += text->view();
            else append_records(out, page.records());
            if (page.total) out += ", \"total\": ", append_number(out, *page.total);
            if (page.pages) out += ", \"pages\": ", append_number(out, *page.pages);
            if (page.current_page) out += ", \"currentPage\": ", append_number(out, *page.current_page);
            out.push_back('}');
        }
        out.push_back('}');
    }
    out.push_back('}');
}

namespace {

// `first` tells whether a chat has already been written before this range, perhaps by another run.
// Null chats are passed over without using it up, so a range of nulls writes nothing at all.
void append_chat_entries(std::string& out, ChatMap::const_iterator begin, ChatMap::const_iterator end, bool first) {
    for (auto it = begin; it != end; ++it) {
        if (!it->second) continue;
        if (!first) out += ", ";
        first = false;
        append_string(out, it->first);
        out += ": ";
        append_chat_json(out, *it->second);
    }
}

}  // namespace

std::vector<std::string> serialize_store_pieces(const ChatMap& chats, const ContactMap& contacts,
                                                const JidMap* lid_to_phone, const JidSet* unresolvable_lids,
                                                const JidSet* unresolvable_names, const StatusMap* status_updates,
                                                std::size_t size_hint, unsigned workers) {
    // Large stores are written by several threads, each taking a run of chats; the pieces
    // are written one after the other.
    std::size_t total_records = 0;
    // The weight of a chat is its record count plus one, so that chats without records also count
    // towards a thread's share.
    for (const auto& kv : chats)
        if (kv.second) total_records += kv.second->record_count() + 1;
    if (workers == 0) workers = total_records >= 20000 ? std::min(4u, platform::usable_cores()) : 1u;

    std::vector<std::string> pieces;
    pieces.emplace_back();
    std::string& head = pieces.front();
    // A single worker writes the whole document into this string, so it reserves the hint plus a
    // sixteenth: 1600 gives 1700. With several workers it holds only the opening. The reference is
    // good only until `pieces` grows.
    head.reserve(workers == 1 ? (size_hint ? size_hint + size_hint / 16 : 4096) : 64);
    head += "{\"chats\": {";
    bool any_chat = false;
    for (const auto& kv : chats)
        if (kv.second) any_chat = true;
    if (workers == 1) {
        append_chat_entries(head, chats.begin(), chats.end(), true);
    } else {
        std::vector<std::pair<ChatMap::const_iterator, ChatMap::const_iterator>> runs;
        // Rounding up keeps the number of runs within `workers`. With four chats of weight 5 and
        // two workers, `per` is 11: the first run closes at 15 after three chats, and the second
        // takes the last one.
        std::size_t per = total_records / workers + 1, acc = 0;
        auto run_start = chats.begin();
        for (auto it = chats.begin(); it != chats.end(); ++it) {
            acc += it->second ? it->second->record_count() + 1 : 0;
            // The last run is never closed here; it takes whatever remains after the loop. It may
            // be empty when the last chat closed a run, and then its piece is an empty string.
            if (acc >= per && runs.size() + 1 < workers) {
                runs.emplace_back(run_start, std::next(it));
                run_start = std::next(it);
                acc = 0;
            }
        }
        runs.emplace_back(run_start, chats.end());
        std::vector<std::string> parts(runs.size());
        // A run starts with ", " unless it holds the first written chat.
        std::vector<bool> first_flags(runs.size(), false);
        {
            // Settled before the threads start, because a run's leading comma depends on the runs
            // before it. If the first run holds only null chats, the second is also told to begin
            // without a comma.
            bool seen = false;
            for (std::size_t i = 0; i < runs.size(); ++i) {
                first_flags[i] = !seen;
                for (auto it = runs[i].first; it != runs[i].second; ++it)
                    if (it->second) seen = true;
            }
        }
        std::vector<std::thread> threads;
        std::vector<std::exception_ptr> errors(runs.size());
        std::size_t hint = size_hint / runs.size() + size_hint / 16 / runs.size();
        for (std::size_t i = 0; i < runs.size(); ++i) {
            // Each thread writes only its own slots in `parts` and `errors`, so no lock is needed.
            // `i` is captured by value because the loop goes on changing it. An exception leaving
            // the thread would end the process, so it is stored instead.
            threads.emplace_back([&, i] {
                try {
                    parts[i].reserve(hint ? hint : 4096);
                    append_chat_entries(parts[i], runs[i].first, runs[i].second, first_flags[i]);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
        }
        // All threads are joined before an error is rethrown: they use local variables here, and
        // destroying a thread still joinable terminates the program. If several failed, the
        // earliest run's error is thrown.
        for (auto& t : threads) t.join();
        for (auto& e : errors)
            if (e) std::rethrow_exception(e);
        for (auto& part : parts) pieces.push_back(std::move(part));
        // A fresh string for everything after the chats, which gives the number of runs plus two
        // pieces.
        pieces.emplace_back();
    }
    (void)any_chat;
    // With one worker this is the head itself, so the text goes on directly after the chats.
    std::string& out = pieces.back();
    out += "}, \"contacts\": {";
    bool first = true;
    for (const auto& [jid, contact] : contacts) {
        if (!contact) continue;
        if (!first) out += ", ";
        first = false;
        append_string(out, jid);
        out += ": ";
        append_store_json(out, *contact);
    }
    out.push_back('}');
    // One identity part given is enough to write all four keys; those passed as null become an
    // empty object or list.
    if (lid_to_phone || unresolvable_lids || unresolvable_names || status_updates) {
        out += ", \"lid_to_phone\": {";
        first = true;
        if (lid_to_phone) {
            for (const auto& [lid, phone] : *lid_to_phone) {
                if (!first) out += ", ";
                first = false;
                append_string(out, lid);
                out += ": ";
                append_string(out, phone);
            }
        }
        // Begins with a comma, so something must already stand before it in the object. `name` is
        // written unescaped and must be a plain key.
        auto write_set = [&](const char* name, const JidSet* set) {
            out += ", \"";
            out += name;
            out += "\": [";
            bool f = true;
            if (set) {
                for (const auto& item : *set) {
                    if (!f) out += ", ";
                    f = false;
                    append_string(out, item);
                }
            }
            out.push_back(']');
        };
        out.push_back('}');
        write_set("unresolvable_lids", unresolvable_lids);
        write_set("unresolvable_names", unresolvable_names);
        out += ", \"status_updates\": {";
        first = true;
        if (status_updates) {
            for (const auto& [poster, list] : *status_updates) {
                if (!first) out += ", ";
                first = false;
                append_string(out, poster);
                out += ": ";
                append_records(out, list);
            }
        }
        out.push_back('}');
    }
    out.push_back('}');
    return pieces;
}

// Leaves `workers` at its default, so a large store is still written by threads and then joined
// here. A single piece is moved out without copying its text.
std::string serialize_store(const ChatMap& chats, const ContactMap& contacts, const JidMap* lid_to_phone,
                            const JidSet* unresolvable_lids, const JidSet* unresolvable_names,
                            const StatusMap* status_updates, std::size_t size_hint) {
    auto pieces = serialize_store_pieces(chats, contacts, lid_to_phone, unresolvable_lids, unresolvable_names,
                                         status_updates, size_hint);
    if (pieces.size() == 1) return std::move(pieces.front());
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    std::string out;
    out.reserve(total);
    for (auto& p : pieces) {
        out += p;
        // Swapping with an empty string frees the piece's memory as soon as it is copied; clear()
        // would keep the capacity, and the text would be held twice until the end.
        std::string().swap(p);
    }
    return out;
}

}  // namespace lumorel
