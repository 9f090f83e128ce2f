/*
 * Records store changes as entries of a journal beside the store file and replays them onto
 * content read from that file. JournalImage holds what the file and its journal describe together:
 * reset fills it, then entry_ops compares the live maps and the noted changes with it, writes the
 * differences as a JSON list and moves the image forward in the same pass. JournalFile::append
 * numbers, encrypts and syncs such a list as one entry. Replay checks the stamp that ties the
 * journal to one store file, then applies entries in number order until one is cut off or damaged.
 */
#include "store/store_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/temp_files.hpp"
#include "store/store_json_writer.hpp"
#include "store/token_file.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {

// The first line is these 18 characters, the 32 of the stamp and a newline, so the newline lies at
// index 50 and entries begin at 51.
constexpr std::string_view kMagic = "lumorel-journal 1 ";
// Version, time and 15 bytes of the IV: 32 base64 characters.
constexpr std::size_t kStampLen = 32;

void append_text(std::string& out, std::string_view s) { append_store_json(out, Json(std::string(s))); }

// The largest 64-bit value has 20 digits, so the buffer suffices and the result needs no check;
// to_chars writes no terminator, hence the explicit length.
void append_int(std::string& out, std::uint64_t n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// A missing value is written as null, which opt_of reads back as missing. The lowest value takes
// 20 characters with its sign.
void append_opt(std::string& out, const std::optional<std::int64_t>& v) {
    if (!v) {
        out += "null";
        return;
    }
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, *v);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// The records a whole write gives the chat.
std::vector<RecordPtr> written_records(const ChatRecord& chat) {
    // Empty slots are left out here and in a replay alike, so counts and indexes in the journal
    // refer to the list without them.
    std::vector<RecordPtr> out;
    if (!chat.messages || !chat.messages->has_page) return out;
    out.reserve(chat.messages->records().size());
    for (const auto& r : chat.messages->records())
        if (r) out.push_back(r);
    return out;
}

// A false answer only means that a closer comparison is needed: two equal hash maps may iterate in
// different orders. A true answer means equal contents.
template <typename Map>
bool same_in_order(const Map& a, const Map& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Builds the list of changes. next() puts the separator and hands out the text, to which the
// caller must append one whole object before it calls next() again; entry_ops adds the closing
// bracket.
struct Ops {
    std::string text = "[";
    bool any = false;
    std::string& next() {
        if (any) text += ", ";
        any = true;
        return text;
    }
};

// Gives the chat with its page, so a replay needs nothing of the chat's earlier state.
void put_chat(Ops& ops, const std::string& jid, const ChatRecord& chat) {
    std::string& out = ops.next();
    out += "{\"op\": \"chat\", \"jid\": ";
    append_text(out, jid);
    out += ", \"chat\": ";
    append_chat_json(out, chat);
    out.push_back('}');
}

// Makes a rename or a removal in the directory survive a power loss. It is best effort: failures
// are ignored, since the file operation itself has already succeeded. The parent of a bare file
// name is empty and stands for the current directory.
void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// Takes the first 32 characters of the store file as its identity. A file that is missing,
// unreadable or shorter gives "", with which append refuses to work.
std::string store_stamp(const fs::path& store_file) {
    int fd = ::open(store_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out(kStampLen, '\0');
    std::size_t got = 0;
    while (got < kStampLen) {
        // A read may give fewer bytes than asked for, so the loop goes on until the stamp is full,
        // the file ends or an error other than an interruption comes.
        ssize_t n = ::read(fd, out.data() + got, kStampLen - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < kStampLen) return {};
    return out;
}

// ---- the image ----

void JournalImage::clear() {
    valid_ = false;
    chats_.clear();
    order_.clear();
    contacts_.clear();
    contact_order_.clear();
    lid_to_phone_.clear();
    unresolvable_lids_.clear();
    unresolvable_names_.clear();
}

// Notes the chat as written in its present state. Every put of a whole chat must be followed by
// this, or the next entry would be computed against records the journal no longer describes.
void JournalImage::keep_chat(const std::string& jid, const ChatPtr& chat) {
    Chat& c = chats_[jid];
    // The order's pointers are those kept here.
    if (c.page != chat->messages || c.chat != chat) replaced_ = true;
    c.chat = chat;
    c.page = chat->messages;
    // A page still held as text is not parsed for the image: its record count is enough until
    // entry_ops has to compare single records.
    const EncodedPtr& text = chat->messages && chat->messages->has_page ? chat->messages->encoded() : nullptr;
    c.as_text = text != nullptr;
    c.text_count = text ? text->count : 0;
    if (c.as_text) {
        c.records.clear();
    } else {
        // The list holds the record objects themselves, so later comparisons go by pointer, and a
        // record edited in place is seen only through the notes.
        c.records = written_records(*chat);
        if (chat->messages) chat->messages->forget_first_read();
    }
}

// Takes down the order of the chats with plain pointers. Those can be compared only while chats_
// keeps the same objects alive, since a freed address may be used again; this is why a replaced
// chat or page calls for a new run.
void JournalImage::place_chats(const ChatMap& chats) {
    replaced_ = false;
    order_.clear();
    order_.reserve(chats.size());
    for (const auto& [jid, chat] : chats)
        if (chat) order_.push_back({jid, chat.get(), chat->messages.get()});
}

// Walks the map and the noted order in step. With A, B, C noted, a map of A, C fails at the second
// place, and a map of A, B fails at the end because C is left over.
bool JournalImage::chats_placed(const ChatMap& chats) const {
    // The chat objects are not read here (a page replaced without a note is found with the next
    // change of the map): on a large store each read is a cache miss.
    auto placed = order_.begin();
    for (const auto& [jid, chat] : chats) {
        if (!chat) continue;
        if (placed == order_.end() || placed->chat != chat.get() || placed->jid != jid) return false;
        ++placed;
    }
    return placed == order_.end();
}

void JournalImage::place_contacts(const ContactMap& contacts) {
    contact_order_.clear();
    contact_order_.reserve(contacts.size());
    for (const auto& [jid, contact] : contacts)
        if (contact) contact_order_.emplace_back(jid, contact.get());
}

// Tells added, removed, replaced and moved contacts, but not one edited in place, whose pointer
// stays the same; those have to come through the notes.
bool JournalImage::contacts_placed(const ContactMap& contacts) const {
    auto placed = contact_order_.begin();
    for (const auto& [jid, contact] : contacts) {
        if (!contact) continue;
        if (placed == contact_order_.end() || placed->second != contact.get() || placed->first != jid) return false;
        ++placed;
    }
    return placed == contact_order_.end();
}

// Takes the given parts as the state just written. Status lists are not copied: entry_ops writes
// the whole list of each noted poster and has nothing to compare it with.
void JournalImage::reset(const StoreParts& parts) {
    clear();
    chats_.reserve(parts.chats.size());
    order_.reserve(parts.chats.size());
    for (const auto& [jid, chat] : parts.chats) {
        if (!chat) continue;
        keep_chat(jid, chat);
    }
    // This comes after the chats are kept, because keep_chat raises replaced_ and place_chats
    // lowers it again.
    place_chats(parts.chats);
    contacts_.reserve(parts.contacts.size());
    for (const auto& [jid, contact] : parts.contacts)
        if (contact) contacts_[jid] = contact;
    place_contacts(parts.contacts);
    lid_to_phone_ = parts.lid_to_phone;
    unresolvable_lids_ = parts.unresolvable_lids;
    unresolvable_names_ = parts.unresolvable_names;
    valid_ = true;
}

// Returns the changes since the last call or reset, or "" when there are none. The order of the
// parts matters, since a replay applies them one after the other: chats are dropped, put and
// ordered before records refer to them. The image is already changed on return, so a text that
// does not reach the journal leaves the image ahead of the file.
std::string JournalImage::entry_ops(const StoreParts& parts, const StoreNotes& notes) {
    Ops ops;

    // Chats added, removed, replaced or moved: looked for only when the chats are not, one
    // by one, those of the image.
    std::unordered_set<std::string> written;
    if (!chats_placed(parts.chats)) {
        std::vector<const std::string*> now;
        now.reserve(parts.chats.size());
        std::unordered_set<std::string> present;
        present.reserve(parts.chats.size());
        for (const auto& [jid, chat] : parts.chats) {
            if (!chat) continue;
            now.push_back(&jid);
            present.insert(jid);
        }
        // The order a replay has after the drops and puts: survivors in their old order, then new
        // chats. With A, B, C in the image and C, A, D now, B is dropped and this becomes A, C, D,
        // which differs from C, A, D and needs an "order" change; A, C, D now would need none.
        std::vector<std::string> replayed;
        replayed.reserve(now.size());
        for (const auto& placed : order_) {
            if (present.count(placed.jid)) {
                replayed.push_back(placed.jid);
                continue;
            }
            std::string& out = ops.next();
            out += "{\"op\": \"drop\", \"jid\": ";
            append_text(out, placed.jid);
            out.push_back('}');
            chats_.erase(placed.jid);
        }
        for (const std::string* jid : now) {
            // The lookup cannot fail: the identifiers were gathered above from this same map,
            // without the empty chats.
            const ChatPtr& chat = *parts.chats.find(*jid);
            auto it = chats_.find(*jid);
            // The same chat object with the same page object needs no whole write; edits inside
            // them are left to the notes handled below.
            if (it != chats_.end() && it->second.chat == chat && it->second.page == chat->messages) continue;
            // A replaced chat keeps its place in the order, so only a new one lengthens the list.
            if (it == chats_.end()) replayed.push_back(*jid);
            put_chat(ops, *jid, *chat);
            keep_chat(*jid, chat);
            // A chat written whole already holds its current fields and records. The later loops
            // skip it, as a second change would repeat them.
            written.insert(*jid);
        }
        bool same_order = replayed.size() == now.size();
        for (std::size_t i = 0; same_order && i < now.size(); ++i) same_order = replayed[i] == *now[i];
        if (!same_order) {
            std::string& out = ops.next();
            out += "{\"op\": \"order\", \"jids\": [";
            for (std::size_t i = 0; i < now.size(); ++i) {
                if (i) out += ", ";
                append_text(out, *now[i]);
            }
            out += "]}";
        }
        place_chats(parts.chats);
    }

    // Chats noted as changed in any way.
    for (const auto& jid : notes.chats) {
        if (written.count(jid)) continue;
        const ChatPtr* chat = parts.chats.find(jid);
        // A noted chat that is gone from the map has had its "drop" above.
        if (!chat || !*chat) continue;
        put_chat(ops, jid, **chat);
        keep_chat(jid, *chat);
        written.insert(jid);
    }

    // Records of the noted chats: the longest unchanged head and tail are kept, the rest
    // given as indexes of kept records and new records.
    for (const auto& [jid, changed] : notes.records) {
        if (written.count(jid)) continue;
        const ChatPtr* chat = parts.chats.find(jid);
        if (!chat || !*chat) continue;
        auto it = chats_.find(jid);
        if (it == chats_.end()) continue;
        const ChatRecord& now_chat = **chat;
        const MessagePage* now_page = now_chat.messages.get();
        if (it->second.as_text) {
            // The page was written as text: still so, its records are those written; read since,
            // they are those its read gave (another page's, all new). A page's text never changes.
            if (now_page && now_page->has_page && now_page->encoded() && it->second.page == now_chat.messages) {
                // Only fields and page numbers can have changed, so the whole list is given as
                // head: for 40 records n and head are 40, tail is 0 and mid is empty.
                // apply_records knows this shape and leaves the text unparsed as well.
                std::string& out = ops.next();
                out += "{\"op\": \"records\", \"jid\": ";
                append_text(out, jid);
                out += ", \"fields\": ";
                ChatRecord bare;
                bare.fields = now_chat.fields;
                append_chat_json(out, bare);
                out += ", \"page\": {\"has\": true";
                // The comma operator appends the key first and then the value.
                out += ", \"total\": ", append_opt(out, now_page->total);
                out += ", \"pages\": ", append_opt(out, now_page->pages);
                out += ", \"current\": ", append_opt(out, now_page->current_page);
                out += "}, \"n\": ", append_int(out, it->second.text_count);
                out += ", \"head\": ", append_int(out, it->second.text_count);
                out += ", \"tail\": 0, \"mid\": []}";
                if (it->second.chat != *chat) replaced_ = true;
                it->second.chat = *chat;
                continue;
            }
            // The image needs the records as they were written. If the kept page was read, the
            // objects of that first read are taken, because the live page may still hold the same
            // ones and pointers can then match. If it is still text, parsing it gives fresh
            // objects that match none.
            const MessagePage* kept_page = it->second.page.get();
            std::vector<RecordPtr> was;
            if (kept_page && kept_page->encoded()) was = read_records(*kept_page->encoded());
            else if (kept_page) was = kept_page->first_read();
            it->second.as_text = false;
            // The page may let go of its first read only now that `was` holds the records.
            if (kept_page) kept_page->forget_first_read();
            // Indexes are counted in the list as it was written, so a list of another length
            // cannot serve as their base.
            if (was.size() != it->second.text_count) {
                // What the page held is not known any more: the chat is written whole.
                put_chat(ops, jid, now_chat);
                keep_chat(jid, *chat);
                written.insert(jid);
                continue;
            }
            it->second.records = std::move(was);
        }
        // The page's own list unless it holds empty slots (a whole write leaves them out).
        static const std::vector<RecordPtr> none;
        // Declared outside the branch because `live` may point to it until the end of this turn of
        // the loop.
        std::vector<RecordPtr> filtered;
        const std::vector<RecordPtr>* live = &none;
        if (now_chat.messages && now_chat.messages->has_page) {
            const auto& page_records = now_chat.messages->records();
            // The page's list is used directly when it has no empty slot, which saves copying it
            // for a single new message.
            if (std::find(page_records.begin(), page_records.end(), nullptr) == page_records.end()) {
                live = &page_records;
            } else {
                filtered = written_records(now_chat);
                live = &filtered;
            }
        }
        const std::vector<RecordPtr>& records = *live;
        std::vector<RecordPtr>& old = it->second.records;
        // Equal pointers alone do not prove an unchanged record, since an edit in place keeps the
        // pointer; the noted set rules those out.
        auto same = [&](const RecordPtr& a, const RecordPtr& b) { return a == b && !changed.count(b.get()); };
        // For old records a, b, c, d and new ones a, x, c, d the head is 1 and the tail 2, which
        // leaves x as the middle. An unchanged list ends with the head at its full length and the
        // tail at 0.
        std::size_t head = 0;
        while (head < old.size() && head < records.size() && same(old[head], records[head])) ++head;
        std::size_t tail = 0;
        // The tail counts only what the head has left in both lists, so the two cannot cover the
        // same record twice.
        while (tail < old.size() - head && tail < records.size() - head &&
               same(old[old.size() - 1 - tail], records[records.size() - 1 - tail]))
            ++tail;
        // Finds records that moved within the middle. Old a, b, c and new a, c, b give a head of
        // 1, no tail and a middle of [2, 1] in place of two full records. If either middle is
        // empty, as after a plain append, there is nothing to look up.
        std::unordered_map<const Json*, std::size_t> kept;
        if (old.size() - tail > head && records.size() - tail > head)
            for (std::size_t i = head; i < old.size() - tail; ++i) kept[old[i].get()] = i;

        std::string& out = ops.next();
        out += "{\"op\": \"records\", \"jid\": ";
        append_text(out, jid);
        out += ", \"fields\": ";
        // A chat with nothing but its fields set, so that the records are not written along with
        // them.
        ChatRecord bare;
        bare.fields = (*chat)->fields;
        append_chat_json(out, bare);
        out += ", \"page\": ";
        // Three states are kept apart: null for a chat without a page object, "has" false for one
        // whose page object holds no page, and "has" true for a page, even one without records.
        if (const PagePtr& page = (*chat)->messages) {
            out += page->has_page ? "{\"has\": true" : "{\"has\": false";
            out += ", \"total\": ", append_opt(out, page->total);
            out += ", \"pages\": ", append_opt(out, page->pages);
            out += ", \"current\": ", append_opt(out, page->current_page);
            out.push_back('}');
        } else {
            out += "null";
        }
        // The old length lets a replay check that it starts from the same list. It has to be
        // written before the image's list is changed below.
        out += ", \"n\": ", append_int(out, old.size());
        out += ", \"head\": ", append_int(out, head);
        out += ", \"tail\": ", append_int(out, tail);
        out += ", \"mid\": [";
        for (std::size_t i = head; i < records.size() - tail; ++i) {
            if (i > head) out += ", ";
            auto k = kept.find(records[i].get());
            // A record edited in place has an index too, but the replayed copy under that index is
            // the old one, so it is written in full.
            if (k != kept.end() && !changed.count(records[i].get())) append_int(out, k->second);
            else append_store_json(out, *records[i]);
        }
        out += "]}";
        if (it->second.chat != *chat || it->second.page != (*chat)->messages) replaced_ = true;
        it->second.chat = *chat;
        it->second.page = (*chat)->messages;
        // Head and tail are the same objects: only the middle changes.
        const auto old_tail = static_cast<std::ptrdiff_t>(old.size() - tail);
        // In the example of a, b, c, d becoming a, x, c, d, this removes b between index 1 and
        // old_tail 2, and the insertion puts x there. The image then equals the live list without
        // a copy of the whole.
        old.erase(old.begin() + static_cast<std::ptrdiff_t>(head), old.begin() + old_tail);
        old.insert(old.begin() + static_cast<std::ptrdiff_t>(head), records.begin() + static_cast<std::ptrdiff_t>(head),
                   records.end() - static_cast<std::ptrdiff_t>(tail));
    }
    // Puts made before this point have replaced objects that the noted order may still point to.
    if (replaced_) place_chats(parts.chats);

    // Contacts added, removed or replaced, and those noted.
    auto put_contact = [&](const std::string& jid, const RecordPtr& contact) {
        std::string& out = ops.next();
        out += "{\"op\": \"contact\", \"jid\": ";
        append_text(out, jid);
        out += ", \"value\": ";
        append_store_json(out, *contact);
        out.push_back('}');
        contacts_[jid] = contact;
    };
    std::unordered_set<std::string> contacts_written;
    if (!contacts_placed(parts.contacts)) {
    // Counts the image's contacts that the map still has. Equality with the image's size below
    // proves that none was removed, and the second pass is left out. An added contact makes the
    // sizes differ as well; the pass then finds nothing to remove on its account.
    std::size_t matched = 0;
    for (const auto& [jid, contact] : parts.contacts) {
        if (!contact) continue;
        auto it = contacts_.find(jid);
        if (it != contacts_.end() && it->second == contact) {
            ++matched;
            continue;
        }
        if (it != contacts_.end()) ++matched;
        put_contact(jid, contact);
        contacts_written.insert(jid);
    }
    if (matched != contacts_.size()) {
        // The step is taken inside the loop, because erase returns the next position and makes the
        // old one unusable.
        for (auto it = contacts_.begin(); it != contacts_.end();) {
            const RecordPtr* now_contact = parts.contacts.find(it->first);
            if (now_contact && *now_contact) {
                ++it;
                continue;
            }
            std::string& out = ops.next();
            out += "{\"op\": \"uncontact\", \"jid\": ";
            append_text(out, it->first);
            out.push_back('}');
            it = contacts_.erase(it);
        }
    }
    place_contacts(parts.contacts);
    }
    // Covers contacts edited in place, which the pointer comparison above cannot tell.
    for (const auto& jid : notes.contacts) {
        const RecordPtr* contact = parts.contacts.find(jid);
        if (contact && *contact && !contacts_written.count(jid)) put_contact(jid, *contact);
    }

    // The identity maps; copies iterate in the order of what they copy, so an unchanged map
    // is told in one pass.
    if (!same_in_order(parts.lid_to_phone, lid_to_phone_)) {
        std::string set, del;
        // Counts the image's aliases that are still in the map, whatever their value; if that is
        // all of them, nothing was deleted. With L1:P1 and L2:P2 in the image and L1:P9 and L3:P3
        // now, it is 1, so L1 and L3 are set and L2 is deleted.
        std::size_t same = 0;
        for (const auto& [lid, phone] : parts.lid_to_phone) {
            auto it = lid_to_phone_.find(lid);
            if (it != lid_to_phone_.end()) ++same;
            if (it != lid_to_phone_.end() && it->second == phone) continue;
            if (!set.empty()) set += ", ";
            append_text(set, lid);
            set += ": ";
            append_text(set, phone);
        }
        if (same != lid_to_phone_.size()) {
            for (const auto& [lid, phone] : lid_to_phone_) {
                if (parts.lid_to_phone.count(lid)) continue;
                if (!del.empty()) del += ", ";
                append_text(del, lid);
            }
        }
        // Both texts are empty when the maps differ only in their iteration order, and then no
        // change is written.
        if (!set.empty() || !del.empty()) {
            std::string& out = ops.next();
            out += "{\"op\": \"lids\", \"set\": {" + set + "}, \"del\": [" + del + "]}";
            lid_to_phone_ = parts.lid_to_phone;
        }
    }
    // Writes one set as its added and removed items. The name goes into the text without escaping
    // and must be one that apply_op knows.
    auto set_changes = [&](const char* name, const JidSet& now_set, JidSet& image) {
        if (same_in_order(now_set, image)) return;
        std::string add, del;
        std::size_t same = 0;
        for (const auto& item : now_set) {
            if (image.count(item)) {
                ++same;
                continue;
            }
            if (!add.empty()) add += ", ";
            append_text(add, item);
        }
        if (same != image.size()) {
            for (const auto& item : image) {
                if (now_set.count(item)) continue;
                if (!del.empty()) del += ", ";
                append_text(del, item);
            }
        }
        if (add.empty() && del.empty()) return;
        std::string& out = ops.next();
        out += std::string("{\"op\": \"set\", \"name\": \"") + name + "\", \"add\": [" + add + "], \"del\": [" + del + "]}";
        image = now_set;
    };
    set_changes("unresolvable_lids", parts.unresolvable_lids, unresolvable_lids_);
    set_changes("unresolvable_names", parts.unresolvable_names, unresolvable_names_);

    // Status lists of the noted posters.
    for (const auto& poster : notes.statuses) {
        std::string& out = ops.next();
        // A noted poster without a list has been removed; one whose list is empty still gets a
        // "status" with an empty list.
        const std::vector<RecordPtr>* list = parts.status_updates.find(poster);
        out += list ? "{\"op\": \"status\", \"poster\": " : "{\"op\": \"unstatus\", \"poster\": ";
        append_text(out, poster);
        if (list) {
            out += ", \"list\": [";
            bool first = true;
            for (const auto& r : *list) {
                if (!r) continue;
                if (!first) out += ", ";
                first = false;
                append_store_json(out, *r);
            }
            out.push_back(']');
        }
        out.push_back('}');
    }

    // An empty text, not "[]", tells the caller that there is nothing to append.
    if (!ops.any) return {};
    ops.text.push_back(']');
    // A member is not moved on return by itself; without the explicit move the text would be
    // copied.
    return std::move(ops.text);
}

// ---- replay ----

namespace {

// Raised while an entry is being applied; replay_journal_text turns it into a damaged result with
// the entry's number.
struct Damage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A missing member, or an object that is none, reads as null, so the callers' type checks cover
// absence too. The reference into `obj` lasts only as long as `obj` does.
const Json& member(const Json& obj, const char* name) {
    static const Json null;
    if (!obj.is_object()) return null;
    auto it = obj.find(name);
    return it == obj.end() ? null : *it;
}

std::string text_of(const Json& obj, const char* name) {
    const Json& v = member(obj, name);
    if (!v.is_string()) throw Damage(std::string("an entry's \"") + name + "\" is not a text");
    return v.get<std::string>();
}

// Negative numbers are refused before the conversion, which would turn -1 into a huge count.
std::size_t count_of(const Json& obj, const char* name) {
    const Json& v = member(obj, name);
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        throw Damage(std::string("an entry's \"") + name + "\" is not a count");
    return static_cast<std::size_t>(v.get<std::uint64_t>());
}

// Unlike text_of and count_of this is lenient: null, absence and a wrong type all mean no value.
std::optional<std::int64_t> opt_of(const Json& obj, const char* name) {
    const Json& v = member(obj, name);
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// Rebuilds a chat's list from the records it has now and the entry's head, middle and tail. The
// chat must be there already, from the store file or an earlier change.
void apply_records(StoreContent& content, const Json& op) {
    const std::string jid = text_of(op, "jid");
    ChatPtr* chat = content.chats.find(jid);
    if (!chat || !*chat) throw Damage("an entry changes a chat the store does not hold");
    ChatRecord& c = **chat;
    const Json& fields = member(op, "fields");
    if (!fields.is_object()) throw Damage("an entry's chat fields are not an object");
    const Json& page = member(op, "page");
    const std::size_t n = count_of(op, "n"), head = count_of(op, "head"), tail = count_of(op, "tail");
    const Json& kept_page = member(op, "page");
    // The shape entry_ops gives a page still held as text. Taking it apart here avoids parsing a
    // long history merely because a field of the chat changed.
    if (c.messages && c.messages->has_page && c.messages->encoded() && c.messages->encoded()->count == n && head == n &&
        tail == 0 && member(op, "mid").is_array() && member(op, "mid").empty() && kept_page.is_object() &&
        member(kept_page, "has").is_boolean() && member(kept_page, "has").get<bool>()) {
        // Only the chat's fields changed: its records stay as the file holds them.
        c.fields = fields;
        MessagePage& p = *c.messages;
        p.total = opt_of(kept_page, "total");
        p.pages = opt_of(kept_page, "pages");
        p.current_page = opt_of(kept_page, "current");
        return;
    }
    std::vector<RecordPtr> old = written_records(c);
    // A chat with 5 records and an entry with n 4 do not belong together: the indexes would name
    // the wrong records.
    if (old.size() != n || head + tail > n) throw Damage("an entry's records do not follow those before it");
    const Json& mid = member(op, "mid");
    if (!mid.is_array()) throw Damage("an entry's records are not a list");
    std::vector<RecordPtr> records;
    records.reserve(head + mid.size() + tail);
    records.insert(records.end(), old.begin(), old.begin() + static_cast<std::ptrdiff_t>(head));
    // An object is a new record, a number the index of an old one. Old a, b, c with head 1, tail 0
    // and [2, 1] gives a, c, b; an index of 3 is refused.
    for (const auto& item : mid) {
        if (item.is_object()) {
            records.push_back(make_record(item));
        } else if (item.is_number_integer() && item.get<std::int64_t>() >= 0 && item.get<std::uint64_t>() < n) {
            records.push_back(old[static_cast<std::size_t>(item.get<std::uint64_t>())]);
        } else {
            throw Damage("an entry's record is neither a record nor a kept one");
        }
    }
    records.insert(records.end(), old.end() - static_cast<std::ptrdiff_t>(tail), old.end());
    c.fields = fields;
    // The chat had no page object when the entry was written, so it has none afterwards.
    if (page.is_null()) {
        c.messages.reset();
        return;
    }
    if (!page.is_object()) throw Damage("an entry's page is not an object");
    if (!c.messages) c.messages = std::make_shared<MessagePage>();
    MessagePage& p = *c.messages;
    p.has_page = member(page, "has").is_boolean() && member(page, "has").get<bool>();
    p.total = opt_of(page, "total");
    p.pages = opt_of(page, "pages");
    p.current_page = opt_of(page, "current");
    // With "has" false the list is emptied, whatever the entry's head, middle and tail came to.
    p.records() = p.has_page ? std::move(records) : std::vector<RecordPtr>{};
    p.touch();
}

// Applies one change. The kinds mirror those entry_ops writes; a new kind has to be added on both
// sides, because an unknown one ends the replay as damage.
void apply_op(StoreContent& content, const Json& op) {
    const std::string kind = text_of(op, "op");
    if (kind == "chat") {
        const Json& chat = member(op, "chat");
        if (!chat.is_object()) throw Damage("an entry's chat is not an object");
        content.chats.set(text_of(op, "jid"), chat_from_json(chat));
    } else if (kind == "drop") {
        content.chats.erase(text_of(op, "jid"));
    } else if (kind == "order") {
        const Json& jids = member(op, "jids");
        if (!jids.is_array()) throw Damage("an entry's order is not a list");
        // Identifiers the store does not hold are passed over.
        ChatMap ordered;
        for (const auto& j : jids) {
            if (!j.is_string()) throw Damage("an entry's order holds a value that is not a text");
            if (const ChatPtr* chat = content.chats.find(j.get<std::string>())) ordered.set(j.get<std::string>(), *chat);
        }
        // Chats the order does not name follow in their former sequence, so none is lost: A, B, C
        // with the order C, A becomes C, A, B.
        for (const auto& [jid, chat] : content.chats)
            if (!ordered.contains(jid)) ordered.set(jid, chat);
        content.chats = std::move(ordered);
    } else if (kind == "records") {
        apply_records(content, op);
    } else if (kind == "contact") {
        const Json& value = member(op, "value");
        if (!value.is_object()) throw Damage("an entry's contact is not an object");
        content.contacts.set(text_of(op, "jid"), make_record(value));
    } else if (kind == "uncontact") {
        content.contacts.erase(text_of(op, "jid"));
    } else if (kind == "lids") {
        const Json& set = member(op, "set");
        const Json& del = member(op, "del");
        if (!set.is_object() || !del.is_array()) throw Damage("an entry's identity pairs are not of their kind");
        // Values of the wrong type are skipped here and in the deletions, while a wrong type of
        // the whole list is damage.
        for (auto it = set.begin(); it != set.end(); ++it)
            if (it.value().is_string()) content.lid_to_phone[it.key()] = it.value().get<std::string>();
        for (const auto& lid : del)
            if (lid.is_string()) content.lid_to_phone.erase(lid.get<std::string>());
    } else if (kind == "set") {
        const std::string name = text_of(op, "name");
        JidSet* target = name == "unresolvable_lids"    ? &content.unresolvable_lids
                         : name == "unresolvable_names" ? &content.unresolvable_names
                                                        : nullptr;
        const Json& add = member(op, "add");
        const Json& del = member(op, "del");
        if (!target || !add.is_array() || !del.is_array()) throw Damage("an entry's set is not of its kind");
        for (const auto& item : add)
            if (item.is_string()) target->insert(item.get<std::string>());
        for (const auto& item : del)
            if (item.is_string()) target->erase(item.get<std::string>());
    } else if (kind == "status") {
        const Json& list = member(op, "list");
        if (!list.is_array()) throw Damage("an entry's status list is not a list");
        // The new list replaces the poster's old one completely, matching how it is written.
        std::vector<RecordPtr> records;
        for (const auto& r : list)
            if (r.is_object()) records.push_back(make_record(r));
        content.status_updates.set(text_of(op, "poster"), std::move(records));
    } else if (kind == "unstatus") {
        content.status_updates.erase(text_of(op, "poster"));
    } else {
        throw Damage("an entry holds a change of an unknown kind");
    }
}

}  // namespace

namespace {

// The characters of URL-style base64 with its padding. They let frame_at tell the beginning of a
// token from foreign bytes.
bool token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '=';
}

// One entry as its bytes lie at `pos`: its length line, "\n", the token, "\n".
struct Frame {
    // `cut` is an entry that ends with the text, as an interrupted write leaves it; `bad` cannot
    // come from that. The token points into the text given to frame_at, and `end`, the position
    // after the entry, is set only for `whole`.
    enum { whole, cut, bad } kind;
    std::string_view token;
    std::size_t end = 0;
};

Frame frame_at(std::string_view text, std::size_t pos) {
    // The scan stops at 21 digits, one more than the largest length can have, so a long run of
    // digits is not followed to its end.
    std::size_t digits = 0;
    while (pos + digits < text.size() && digits <= 20 && text[pos + digits] >= '0' && text[pos + digits] <= '9')
        ++digits;
    // A write cut off leaves a beginning of the entry, and nothing else.
    if (pos + digits == text.size()) return {digits > 0 ? Frame::cut : Frame::bad, {}, 0};
    std::size_t len = 0;
    const auto res = std::from_chars(text.data() + pos, text.data() + pos + digits, len);
    if (digits == 0 || text[pos + digits] != '\n' || res.ec != std::errc() || len == 0) return {Frame::bad, {}, 0};
    // For "7", a newline, seven characters and a newline from position 0, the token starts at 2, 8
    // bytes are available, the last newline is at 9 and the end is 10.
    const std::size_t start = pos + digits + 1;
    const std::size_t available = text.size() - start;
    // Equality counts as cut, because the token is then complete but its closing newline is
    // missing.
    if (available <= len) {
        const std::string_view part = text.substr(start);
        return {std::all_of(part.begin(), part.end(), token_char) ? Frame::cut : Frame::bad, {}, 0};
    }
    if (text[start + len] != '\n') return {Frame::bad, {}, 0};
    return {Frame::whole, text.substr(start, len), start + len + 1};
}

bool is_count(const Json& v) { return v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0); }

}  // namespace

// Reads the time out of a stamp, or nothing if it has a wrong length, a foreign character or
// another version byte. The 32 characters decode to 24 bytes, of which the second to ninth are the
// time.
std::optional<std::uint64_t> stamp_time(std::string_view stamp) {
    if (stamp.size() != kStampLen || !std::all_of(stamp.begin(), stamp.end(), token_char)) return std::nullopt;
    std::string bytes;
    try {
        bytes = base64url_decode(stamp);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (bytes.size() < 9 || static_cast<unsigned char>(bytes[0]) != 0x80) return std::nullopt;
    std::uint64_t t = 0;
    // The highest byte comes first: seven zero bytes but for a last pair of 1 and 2 give 258.
    for (int i = 1; i <= 8; ++i) t = (t << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return t;
}

// A quarter of the store file, but at least 65536 bytes; the quarter is the larger one from 262144
// bytes on.
std::uint64_t journal_room(std::uint64_t store_bytes) { return std::max<std::uint64_t>(store_bytes / 4, 64 * 1024); }

// Adds to the room one further entry with as much text, a third longer in base64. For a room of
// 65536 bytes that is 65536 + 88744 + 4096 = 158376. replay_journal reads no journal longer than
// this.
std::uint64_t journal_bound(std::uint64_t store_bytes) {
    const std::uint64_t room = journal_room(store_bytes);
    // An entry's token: base64 of its text and some 60 bytes more; its first line and its length.
    return room + (room + 1024) / 3 * 4 + 4096;
}

// Replays entries onto `content`, which must hold what the store file with this stamp gave. The
// result tells a stale journal, one that is later than the file, a torn end and damage apart, and
// counts what was applied before the stop.
JournalReplay replay_journal_text(std::string_view text, const std::string& stamp, std::string_view key,
                                  StoreContent& content) {
    JournalReplay out;
    out.present = true;
    if (text.empty()) return out;
    // Fills in the shared result, so the entries applied and the good bytes counted so far stay in
    // what is returned.
    auto damage = [&](std::string error) {
        out.damaged = true;
        out.error = std::move(error);
        return out;
    };
    // The first line is written with the first entry, by a rename: it is whole or missing.
    const std::size_t eol = kMagic.size() + kStampLen;
    // The length is tested first, which makes the read at `eol` valid.
    if (text.size() <= eol || text.substr(0, kMagic.size()) != kMagic || text[eol] != '\n')
        return damage("the journal's first line is not one of a journal");
    const std::string_view own = text.substr(kMagic.size(), kStampLen);
    if (own != stamp) {
        const auto own_time = stamp_time(own);
        if (!own_time) return damage("the journal's first line is not one of a journal");
        // With a journal of time 100, a file of time 90 makes it later, and one of time 100 or 110
        // makes it stale. An empty stamp, as of a missing file, has no time and counts as later.
        const auto file_time = stamp_time(stamp);
        // A file written before the one the journal follows (or of no known time) was put back by
        // someone else: the journal's entries are not in it. One written later, or in the same
        // second, is the whole write a kill kept from removing the journal.
        if (!file_time || *own_time > *file_time) {
            out.later = true;
            return out;
        }
        out.stale = true;
        return out;
    }
    std::size_t pos = eol + 1;
    out.good_bytes = pos;
    std::uint64_t expected = 1;
    while (pos < text.size()) {
        const Frame frame = frame_at(text, pos);
        // An entry cut off at the end is not damage: those before it stand, and good_bytes marks
        // where they end.
        if (frame.kind == Frame::cut) {
            out.torn_tail = true;
            return out;
        }
        const std::string entry_name = "entry " + std::to_string(expected);
        if (frame.kind == Frame::bad) return damage(entry_name + ": its length line is damaged");
        Json entry;
        try {
            entry = read_store_json(decrypt_bytes(frame.token, key));
        } catch (const std::exception& e) {
            return damage(entry_name + ": " + e.what());
        }
        try {
            // The numbers must run 1, 2, 3 without a gap, which shows a lost, repeated or moved
            // entry. With 1, 2, 4 the third is refused and two are applied.
            const Json& n = member(entry, "n");
            if (!is_count(n) || n.get<std::uint64_t>() != expected) throw Damage("an entry is not the one that follows");
            const Json& ops = member(entry, "ops");
            if (!ops.is_array()) throw Damage("an entry's changes are not a list");
            for (const auto& op : ops) apply_op(content, op);
        } catch (const std::exception& e) {
            return damage(entry_name + ": " + e.what());
        }
        ++expected;
        ++out.applied;
        pos = frame.end;
        // Moves on only after the whole entry is applied, so the count does not include an entry
        // that failed.
        out.good_bytes = pos;
    }
    return out;
}

// Reads the journal within its bound and hands the text on. `unread` marks failures to obtain the
// content, as against content that was read and found damaged.
JournalReplay replay_journal(const fs::path& journal, const std::string& stamp, std::uint64_t store_bytes,
                             std::string_view key, StoreContent& content) {
    JournalReplay out;
    // Not through a link, and without waiting for a writer: a FIFO or a device opens at once and
    // is never read.
    int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // No journal is a normal state: the result keeps `present` false and reports no error.
        if (errno == ENOENT) return out;
        // Saved at once, since building the message may change errno.
        const int err = errno;
        out.present = true;
        out.damaged = true;
        out.unread = true;
        out.error = err == ELOOP ? "the journal is a link, not a file of its own"
                                 : "the journal cannot be opened: " + std::string(std::strerror(err));
        return out;
    }
    // Closes the descriptor on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    out.present = true;
    auto unread = [&](std::string error) {
        out.damaged = true;
        out.unread = true;
        out.error = std::move(error);
        return out;
    };
    struct stat st {};
    // Examines the opened descriptor, not the path, so the checks concern the same file that is
    // read.
    if (::fstat(fd, &st) != 0) return unread("the journal cannot be examined: " + std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return unread("the journal is not a regular file");
    const std::uint64_t bound = journal_bound(store_bytes);
    auto too_long = [&](std::uint64_t size) {
        return unread("the journal holds " + std::to_string(size) + " bytes, more than the " + std::to_string(bound) +
                      " the program writes beside this store");
    };
    if (static_cast<std::uint64_t>(st.st_size) > bound) return too_long(static_cast<std::uint64_t>(st.st_size));
    std::string text;
    // The extra byte leaves room for the read that reports the end: 1000 bytes fill all but one of
    // 1001, and the next read gives 0 without a larger buffer.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    // What it holds now, up to the bound (it may have grown since it was examined).
    for (;;) {
        if (got == text.size()) {
            if (got > bound) return too_long(got);
            // Grows by doubling, to one byte past the bound at most. Filling that last byte proves
            // that the file is too long.
            text.resize(std::min<std::uint64_t>(bound + 1, text.size() * 2));
        }
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            out.damaged = true;
            out.error = "the journal cannot be read: " + std::string(std::strerror(err));
            out.unread = true;
            return out;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return replay_journal_text(text, stamp, key, content);
}

// ---- appending ----

JournalFile::~JournalFile() { close(); }

// May be called repeatedly. The -1 makes append treat the journal as one still to be created.
void JournalFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Adds one entry and returns the bytes written. `ops` is the text of entry_ops and must not be
// empty. After a failed write each further call throws until remove() is called.
std::size_t JournalFile::append(std::string_view ops, std::string_view key, const std::string& stamp) {
    if (failed_) throw std::runtime_error("an earlier entry of the journal was not written");
    if (stamp.empty()) throw std::runtime_error("the store file has no stamp to follow");
    std::string entry = "{\"n\": ";
    // Replay expects the numbers from 1 on, so entries_ must match the entries already in the
    // file.
    append_int(entry, entries_ + 1);
    entry += ", \"ops\": ";
    entry += ops;
    entry.push_back('}');
    const std::string token = encrypt(entry, key);
    std::string frame;
    // The length line counts the token alone: a token of 120 characters makes an entry of 3 + 1 +
    // 120 + 1 = 125 bytes.
    append_int(frame, token.size());
    frame.push_back('\n');
    frame += token;
    frame.push_back('\n');

    if (fd_ < 0) {
        // A new journal: its first line and first entry appear together or not at all.
        std::string text = std::string(kMagic) + stamp + "\n" + frame;
        std::string tmpl = temp_file_template(path_);
        // mkstemp writes the chosen name into its argument, which therefore has to be a changeable
        // buffer with a terminator.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        int fd = ::mkstemp(name.data());
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file beside " + path_.string());
        try {
            if (::fchmod(fd, 0600) != 0) throw std::system_error(errno, std::generic_category(), "chmod failed");
            write_all(fd, text.data(), text.size());
            // The content must be on disk before the rename, or a power loss could leave the
            // journal's name on an incomplete file.
            if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync failed");
            if (::rename(name.data(), path_.c_str()) != 0)
                throw std::system_error(errno, std::generic_category(), "cannot make " + path_.string());
        } catch (...) {
            ::close(fd);
            ::unlink(name.data());
            failed_ = true;
            throw;
        }
        fsync_dir(path_.parent_path());
        // The descriptor follows the file through the rename and stands at its end, so later
        // entries are written through it.
        fd_ = fd;
        size_ = text.size();
        entries_ = 1;
        return text.size();
    }
    try {
        write_all(fd_, frame.data(), frame.size());
        // Syncs the data and the new length before the entry counts as written; the file's name
        // was made durable when it was created.
        if (::fdatasync(fd_) != 0) throw std::system_error(errno, std::generic_category(), "fdatasync failed");
    } catch (...) {
        // What was written of it may be a torn tail: no entry is appended after it.
        close();
        failed_ = true;
        throw;
    }
    // The counters change only after the sync, so they describe complete entries.
    size_ += frame.size();
    ++entries_;
    return frame.size();
}

// Starts afresh: clearing failed_ and the count lets the next append create a journal with entry
// 1. A journal that does not exist is a success too, and the directory is synced only if a file
// was removed.
bool JournalFile::remove() {
    close();
    failed_ = false;
    size_ = 0;
    entries_ = 0;
    std::error_code ec;
    if (fs::remove(path_, ec)) fsync_dir(path_.parent_path());
    return !ec;
}

}  // namespace lumorel
