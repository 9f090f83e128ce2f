#include "store/store_json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "core/json_text.hpp"

namespace lumorel {

namespace {

// ---- JSON reading ----

// Recursive-descent reader into ordered JSON values, with exact-size containers.
class Reader {
public:
    Reader(const char* begin, const char* end) : p_(begin), end_(end) {}

    Json document() {
        Json v = value(0);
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
        std::vector<std::pair<std::string, Json>> items;
        for (;;) {
            skip_ws();
            if (p_ == end_ || *p_ != '"') fail("expected a key");
            std::string key;
            string(key);
            expect(':');
            items.emplace_back(std::move(key), value(depth + 1));
            if (consume(',')) continue;
            expect('}');
            break;
        }
        obj.reserve(items.size());
        for (auto& [k, v] : items) {
            auto it = obj.find(k);
            if (it != obj.end()) it->second = std::move(v);  // a repeated key: the last wins
            else obj.Json::object_t::Container::emplace_back(std::move(k), std::move(v));
        }
        return out;
    }

    Json array(int depth) {
        ++p_;
        Json out = Json::array();
        if (consume(']')) return out;
        std::vector<Json> items;
        for (;;) {
            items.push_back(value(depth + 1));
            if (consume(',')) continue;
            expect(']');
            break;
        }
        auto& arr = out.get_ref<Json::array_t&>();
        arr.reserve(items.size());
        for (auto& v : items) arr.push_back(std::move(v));
        return out;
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

    const char* p_;
    const char* end_;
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
    if (!records->is_array()) fail("records");
    return static_cast<std::size_t>(
        std::count_if(records->begin(), records->end(), [](const Json& r) { return !r.is_object(); }));
}

}  // namespace

StoreContent parse_store(std::string_view text) {
    Json doc = Reader(text.data(), text.data() + text.size()).document();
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
