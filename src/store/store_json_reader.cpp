#include "store/store_json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/json_text.hpp"
#include "platform/cpu_cores.hpp"

namespace lumorel {

namespace {

// ---- JSON reading ----

// Recursive-descent reader into ordered JSON values, with exact-size containers.
class Reader {
public:
    // `chat`: the text is one chat of the store, whose page's records are kept as their text.
    Reader(const char* begin, const char* end, const std::function<void(std::size_t)>& consumed, int depth = 0,
           unsigned workers = 1, bool chat = false)
        : begin_(begin), p_(begin), end_(end), consumed_(consumed), base_depth_(depth), workers_(workers), chat_(chat) {}

    // Each object of the list the text holds, in order, until `fn` returns true.
    bool each_object(const std::function<bool(Json&)>& fn) {
        expect('[');
        if (consume(']')) return false;
        for (;;) {
            Json v = value(base_depth_ + 1);
            if (v.is_object() && fn(v)) return true;
            if (consume(',')) continue;
            expect(']');
            return false;
        }
    }

    Json document() {
        Json v = value(base_depth_);
        skip_ws();
        if (p_ != end_) fail("unexpected text after the value");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) const { throw std::runtime_error(std::string("invalid JSON: ") + what); }

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool consume(char c) {
        skip_ws();
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!consume(c)) fail("unexpected character");
    }
    bool literal(const char* word, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
            p_ += n;
            return true;
        }
        return false;
    }

    Json value(int depth) {
        if (depth > 512) fail("nested too deeply");
        // Every value is copied out of the text: what lies before it is read for good.
        if (consumed_ && static_cast<std::size_t>(p_ - begin_) >= next_report_) {
            consumed_(static_cast<std::size_t>(p_ - begin_));
            next_report_ = static_cast<std::size_t>(p_ - begin_) + kReportStep;
        }
        skip_ws();
        if (p_ == end_) fail("unexpected end");
        switch (*p_) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': {
                std::string s;
                string(s);
                return Json(std::move(s));
            }
            case 't':
                if (literal("true", 4)) return Json(true);
                break;
            case 'f':
                if (literal("false", 5)) return Json(false);
                break;
            case 'n':
                if (literal("null", 4)) return Json(nullptr);
                break;
            default: return number();
        }
        fail("unexpected character");
    }

    Json object(int depth) {
        ++p_;
        Json out = Json::object();
        auto& obj = out.get_ref<Json::object_t&>();
        if (consume('}')) return out;
        auto& items = scratch(object_items_, depth);
        // In a chat: its message container (level 0), the container's page (1), the page's records (2).
        const int level = depth - base_depth_;
        const bool on_path = chat_ && level >= 0 && level <= 2 && path_ == level;
        for (;;) {
            std::string key = member_key();
            Json v;
            if (on_path && level == 2 && key == "records" && next_is('[')) {
                v = kept_list(depth + 1);
            } else if (on_path && level < 2 && key == "messages" && next_is('{')) {
                ++path_;
                v = value(depth + 1);
                --path_;
            } else if (depth == 0 && key == "chats" && next_is('{')) {
                // The chats, most of the store, are read on several cores.
                v = parallel_object(depth + 1);
            } else {
                v = value(depth + 1);
            }
            items.emplace_back(std::move(key), std::move(v));
            if (consume(',')) continue;
            expect('}');
            break;
        }
        fill(obj, items);
        return out;
    }

    // The object's members from `items`, emptied.
    void fill(Json::object_t& obj, std::vector<std::pair<std::string, Json>>& items) {
        obj.reserve(items.size());
        // A repeated key keeps its first place and takes the last value. Small objects are
        // searched, large ones (the chats, the contacts) looked up by hash.
        if (items.size() <= kSearchedKeys) {
            for (auto& [k, v] : items) {
                auto it = std::find_if(obj.begin(), obj.end(), [&](const auto& kv) { return kv.first == k; });
                if (it != obj.end()) it->second = std::move(v);
                else obj.Json::object_t::Container::emplace_back(std::move(k), std::move(v));
            }
        } else {
            // The item whose value each key takes; none for the later places of a key.
            constexpr std::size_t kLater = static_cast<std::size_t>(-1);
            value_of_.assign(items.size(), kLater);
            key_places_.clear();
            key_places_.reserve(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) {
                auto [place, added] = key_places_.try_emplace(std::string_view(items[i].first), i);
                value_of_[place->second] = i;
                if (!added) value_of_[i] = kLater;
            }
            key_places_.clear();
            for (std::size_t i = 0; i < items.size(); ++i)
                if (value_of_[i] != kLater)
                    obj.Json::object_t::Container::emplace_back(std::move(items[i].first), std::move(items[value_of_[i]].second));
        }
        items.clear();
    }

    // A member's key and its colon.
    std::string member_key() {
        skip_ws();
        if (p_ == end_ || *p_ != '"') fail("expected a key");
        std::string key;
        string(key);
        expect(':');
        return key;
    }

    bool next_is(char c) {
        skip_ws();
        return p_ != end_ && *p_ == c;
    }

    // An object whose members' values are each read by a reader of its own, on `workers_`
    // threads: the members are found first (their values skipped over), then read in runs of
    // about kRun bytes. The text before the first run not yet read is given back as they end.
    Json parallel_object(int depth) {
        ++p_;
        Json out = Json::object();
        std::vector<std::pair<std::string, Json>> items;
        std::vector<std::pair<const char*, const char*>> spans;
        if (!consume('}')) {
            for (;;) {
                std::string key = member_key();
                skip_ws();
                const char* start = p_;
                skip_value();
                items.emplace_back(std::move(key), Json());
                spans.emplace_back(start, p_);
                if (consume(',')) continue;
                expect('}');
                break;
            }
        }
        // Runs of consecutive members.
        std::vector<std::size_t> run_starts;
        for (std::size_t i = 0, bytes = kRun; i < spans.size(); ++i) {
            if (bytes >= kRun) {
                run_starts.push_back(i);
                bytes = 0;
            }
            bytes += static_cast<std::size_t>(spans[i].second - spans[i].first);
        }
        run_starts.push_back(spans.size());
        const std::size_t runs = run_starts.size() - 1;
        std::vector<std::exception_ptr> errors(runs);
        std::vector<char> done(runs, 0);
        std::mutex done_lock;
        std::atomic<std::size_t> next{0};
        static const std::function<void(std::size_t)> none;
        // Reads the next run; false when none is left.
        auto read_run = [&](std::size_t& r) {
            if ((r = next.fetch_add(1)) >= runs) return false;
            try {
                for (std::size_t i = run_starts[r]; i < run_starts[r + 1]; ++i)
                    items[i].second = Reader(spans[i].first, spans[i].second, none, depth + 1, 1, true).document();
            } catch (...) {
                errors[r] = std::current_exception();
            }
            std::lock_guard lk(done_lock);
            done[r] = 1;
            return true;
        };
        {
            std::vector<std::jthread> helpers;
            const unsigned count = static_cast<unsigned>(std::min<std::size_t>(workers_, runs));
            for (unsigned t = 1; t < count; ++t)
                helpers.emplace_back([&] {
                    for (std::size_t r; read_run(r);) {
                    }
                });
            // This thread reads runs too, and gives back the text of the runs before the first
            // one not yet read.
            std::size_t given = 0;
            for (std::size_t r; read_run(r);) {
                std::lock_guard lk(done_lock);
                while (given < runs && done[given]) ++given;
                if (consumed_ && given < runs) consumed_(static_cast<std::size_t>(spans[run_starts[given]].first - begin_));
            }
        }
        next_report_ = static_cast<std::size_t>(p_ - begin_);
        for (const auto& e : errors)
            if (e) std::rethrow_exception(e);
        fill(out.get_ref<Json::object_t&>(), items);
        return out;
    }

    // Past one value, which is only looked over: texts and nesting. A reader of its own reads
    // it, and fails where it is not JSON.
    void skip_value() {
        int nesting = 0;
        do {
            if (p_ == end_) fail("unexpected end");
            switch (*p_) {
                case '"':
                    for (++p_;; ++p_) {
                        if (p_ == end_) fail("unterminated text");
                        if (*p_ == '\\') {
                            if (++p_ == end_) fail("unterminated text");
                        } else if (*p_ == '"') {
                            break;
                        }
                    }
                    ++p_;
                    break;
                case '{':
                case '[':
                    ++nesting;
                    ++p_;
                    break;
                case '}':
                case ']':
                    if (nesting == 0) fail("unexpected character");
                    --nesting;
                    ++p_;
                    break;
                default:
                    if (nesting == 0) {
                        // A number or a word: up to what may follow a value.
                        while (p_ != end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' &&
                               *p_ != '\r' && *p_ != '\t')
                            ++p_;
                        return;
                    }
                    ++p_;
            }
        } while (nesting > 0);
    }

    // A page's list of records, checked as a read would and kept as its text: a binary value
    // (see kept_records). A list holding other values than objects is read at once, so that they
    // are left out as before.
    Json kept_list(int depth) {
        if (depth > 512) fail("nested too deeply");
        skip_ws();
        const char* start = p_;
        ++p_;
        std::size_t objects = 0;
        bool others = false;
        if (!consume(']')) {
            for (;;) {
                skip_ws();
                if (p_ != end_ && *p_ == '{') ++objects;
                else others = true;
                skim(depth + 1);
                if (consume(',')) continue;
                expect(']');
                break;
            }
        }
        if (others) {
            p_ = start;
            return array(depth);
        }
        auto* b = reinterpret_cast<const std::uint8_t*>(start);
        return Json::binary(std::vector<std::uint8_t>(b, b + (p_ - start)),
                            (static_cast<std::uint64_t>(objects) << 16) | static_cast<std::uint64_t>(depth));
    }

    // Past one value, failing where value() would, without keeping it.
    void skim(int depth) {
        if (depth > 512) fail("nested too deeply");
        skip_ws();
        if (p_ == end_) fail("unexpected end");
        switch (*p_) {
            case '{':
                ++p_;
                if (consume('}')) return;
                for (;;) {
                    skip_ws();
                    if (p_ == end_ || *p_ != '"') fail("expected a key");
                    string(skimmed_);
                    expect(':');
                    skim(depth + 1);
                    if (consume(',')) continue;
                    expect('}');
                    return;
                }
            case '[':
                ++p_;
                if (consume(']')) return;
                for (;;) {
                    skim(depth + 1);
                    if (consume(',')) continue;
                    expect(']');
                    return;
                }
            case '"': string(skimmed_); return;
            case 't':
                if (literal("true", 4)) return;
                break;
            case 'f':
                if (literal("false", 5)) return;
                break;
            case 'n':
                if (literal("null", 4)) return;
                break;
            default: number(); return;
        }
        fail("unexpected character");
    }

    Json array(int depth) {
        ++p_;
        Json out = Json::array();
        if (consume(']')) return out;
        auto& items = scratch(array_items_, depth);
        for (;;) {
            items.push_back(value(depth + 1));
            if (consume(',')) continue;
            expect(']');
            break;
        }
        auto& arr = out.get_ref<Json::array_t&>();
        arr.reserve(items.size());
        for (auto& v : items) arr.push_back(std::move(v));
        items.clear();
        return out;
    }

    // The items of the container being read at `depth`, kept between containers so that
    // each container is made once at its exact size.
    template <typename T>
    std::vector<T>& scratch(std::deque<std::vector<T>>& levels, int depth) {
        const auto d = static_cast<std::size_t>(depth);
        if (levels.size() <= d) levels.resize(d + 1);
        return levels[d];
    }

    unsigned hex4() {
        if (end_ - p_ < 4) fail("short \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else fail("bad \\u escape");
        }
        return v;
    }

    void string(std::string& out) {
        ++p_;  // opening quote
        const char* run = p_;
        // Plain text without escapes is copied in one go.
        while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
        if (p_ != end_ && *p_ == '"') {
            out.assign(run, p_);
            ++p_;
            return;
        }
        out.assign(run, p_);
        while (p_ != end_) {
            char c = *p_++;
            if (c == '"') return;
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a text");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (p_ == end_) break;
            char e = *p_++;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                            const char* save = p_;
                            p_ += 2;
                            std::uint32_t lo = hex4();
                            if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            else {
                                p_ = save;
                                cp = 0xFFFD;
                            }
                        } else {
                            cp = 0xFFFD;
                        }
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        cp = 0xFFFD;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: fail("bad escape");
            }
        }
        fail("unterminated text");
    }

    Json number() {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        bool is_float = false;
        while (p_ != end_) {
            char c = *p_;
            if (c >= '0' && c <= '9') {
                ++p_;
            } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
                is_float = true;
                ++p_;
            } else {
                break;
            }
        }
        if (p_ == start || (p_ - start == 1 && *start == '-')) fail("unexpected character");
        if (!is_float) {
            std::int64_t i = 0;
            auto r = std::from_chars(start, p_, i);
            if (r.ec == std::errc() && r.ptr == p_) return Json(i);
            std::uint64_t u = 0;
            r = std::from_chars(start, p_, u);
            if (r.ec == std::errc() && r.ptr == p_) return Json(u);
        }
        double d = 0;
        auto r = std::from_chars(start, p_, d);
        if (r.ec != std::errc() || r.ptr != p_) fail("bad number");
        return Json(d);
    }

    static constexpr std::size_t kSearchedKeys = 16;
    static constexpr std::size_t kReportStep = std::size_t(1) << 20;
    static constexpr std::size_t kRun = std::size_t(256) << 10;

    const char* begin_;
    const char* p_;
    const char* end_;
    const std::function<void(std::size_t)>& consumed_;
    const int base_depth_;
    const unsigned workers_;
    const bool chat_;
    int path_ = 0;
    std::string skimmed_;
    std::size_t next_report_ = kReportStep;
    // By depth; a deque, so that a deeper level added keeps the outer ones in place.
    std::deque<std::vector<std::pair<std::string, Json>>> object_items_;
    std::deque<std::vector<Json>> array_items_;
    std::unordered_map<std::string_view, std::size_t> key_places_;
    std::vector<std::size_t> value_of_;
};

// A chat's message container and page, and the page's records, are objects and a list where
// present: read as empty, the next save would drop the chat's messages. The records that are
// not objects are counted.
std::size_t check_message_page(const Json& chat) {
    auto fail = [](const char* what) {
        throw std::runtime_error(std::string("a chat's ") + what + " in the store is of the wrong kind");
    };
    auto container = chat.find("messages");
    if (container == chat.end()) return 0;
    if (!container->is_object()) fail("message container");
    auto page = container->find("messages");
    if (page == container->end()) return 0;
    if (!page->is_object()) fail("message page");
    auto records = page->find("records");
    if (records == page->end()) return 0;
    if (records->is_binary()) return 0;
    if (!records->is_array()) fail("records");
    return static_cast<std::size_t>(
        std::count_if(records->begin(), records->end(), [](const Json& r) { return !r.is_object(); }));
}

}  // namespace

EncodedPtr take_encoded_records(Json& kept) {
    auto& bin = kept.get_binary();
    auto out = std::make_shared<EncodedRecords>();
    out->count = static_cast<std::size_t>(bin.subtype() >> 16);
    out->depth = static_cast<int>(bin.subtype() & 0xFFFF);
    out->text = std::move(static_cast<std::vector<std::uint8_t>&>(bin));
    return out;
}

std::vector<RecordPtr> read_records(const EncodedRecords& encoded) {
    static const std::function<void(std::size_t)> none;
    const std::string_view text = encoded.view();
    std::vector<RecordPtr> out;
    out.reserve(encoded.count);
    Reader(text.data(), text.data() + text.size(), none, encoded.depth).each_object([&](Json& r) {
        out.push_back(make_record(std::move(r)));
        return false;
    });
    return out;
}

bool scan_records(const EncodedRecords& encoded, const std::function<bool(const Json&)>& fn) {
    static const std::function<void(std::size_t)> none;
    const std::string_view text = encoded.view();
    return Reader(text.data(), text.data() + text.size(), none, encoded.depth).each_object([&](Json& r) { return fn(r); });
}

bool read_each(const EncodedRecords& encoded, const std::function<bool(Json&)>& fn) {
    static const std::function<void(std::size_t)> none;
    const std::string_view text = encoded.view();
    return Reader(text.data(), text.data() + text.size(), none, encoded.depth).each_object(fn);
}

Json read_store_json(std::string_view text) {
    static const std::function<void(std::size_t)> none;
    return Reader(text.data(), text.data() + text.size(), none).document();
}

StoreContent parse_store(std::string_view text, const std::function<void(std::size_t)>& consumed, unsigned workers) {
    // Several cores only where the store is large enough to gain by them.
    if (workers == 0) workers = text.size() >= (std::size_t(8) << 20) ? std::min(4u, platform::usable_cores()) : 1u;
    Json doc = Reader(text.data(), text.data() + text.size(), consumed, 0, workers).document();
    if (!doc.is_object()) throw std::runtime_error("the store does not hold a JSON object");
    StoreContent out;
    auto take = [&](const char* name) -> Json* {
        auto it = doc.find(name);
        return it == doc.end() ? nullptr : &*it;
    };
    // Chats or contacts of another kind than the writer makes mean the file is not a store:
    // taking them as empty would let the next save overwrite it.
    auto entries_of = [&](const char* name, auto&& add) {
        Json* map = take(name);
        if (!map) return;
        if (!map->is_object()) throw std::runtime_error(std::string("the store's \"") + name + "\" is not an object");
        for (auto it = map->begin(); it != map->end(); ++it) {
            if (!it.value().is_object())
                throw std::runtime_error(std::string("an entry of the store's \"") + name + "\" is not an object");
            add(it.key(), std::move(it.value()));
        }
    };
    entries_of("chats", [&](const std::string& k, Json v) {
        out.dropped_records += check_message_page(v);
        out.chats.set(k, chat_from_json(std::move(v)));
    });
    entries_of("contacts", [&](const std::string& k, Json v) { out.contacts.set(k, make_record(std::move(v))); });
    // The same for the other parts: present, they are of the kind the writer makes.
    auto part = [&](const char* name, bool is_list) -> Json* {
        Json* value = take(name);
        if (value && (is_list ? !value->is_array() : !value->is_object()))
            throw std::runtime_error(std::string("the store's \"") + name + "\" is not " + (is_list ? "a list" : "an object"));
        return value;
    };
    if (Json* map = part("lid_to_phone", false)) {
        for (auto it = map->begin(); it != map->end(); ++it)
            if (it.value().is_string()) out.lid_to_phone[it.key()] = it.value().get<std::string>();
    }
    auto read_set = [&](const char* name, JidSet& set) {
        if (Json* list = part(name, true))
            for (const auto& s : *list)
                if (s.is_string()) set.insert(s.get<std::string>());
    };
    read_set("unresolvable_lids", out.unresolvable_lids);
    read_set("unresolvable_names", out.unresolvable_names);
    if (Json* map = part("status_updates", false)) {
        for (auto it = map->begin(); it != map->end(); ++it) {
            if (!it.value().is_array()) continue;
            std::vector<RecordPtr> list;
            for (auto& r : it.value())
                if (r.is_object()) list.push_back(make_record(std::move(r)));
            out.status_updates.set(it.key(), std::move(list));
        }
    }
    return out;
}

}  // namespace lumorel
