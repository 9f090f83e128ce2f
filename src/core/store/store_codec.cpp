/*
 * Turns the chat store into JSON text and back, and keeps that text on disk as an encrypted Fernet
 * token. On the way out, serialize_store_pieces makes text pieces that form one document when
 * joined in order, and write_token_file encrypts, signs and base64-encodes them as a stream into a
 * temporary file that then replaces the target. On the way in, read_token_file decodes the token,
 * checks its signature and only then decrypts, and parse_store builds the records from the text.
 * Failed writes, bad tokens and malformed JSON are thrown as exceptions.
 */
#include "core/store/store_codec.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/json_text.hpp"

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
    // Indexed by the byte as an unsigned value; true stops the plain copy in append_string.
    std::array<bool, 256> special{};
    EscapeTable() {
        for (int c = 0; c < 0x20; ++c) special[c] = true;
        special['"'] = special['\\'] = true;
        // Every byte of a multi-byte UTF-8 character is marked, so such characters are decoded and
        // escaped and the output is pure ASCII.
        for (int c = 0x80; c < 256; ++c) special[c] = true;
    }
};
const EscapeTable kEscape;

// Alternates between copying a run of plain bytes in one go and escaping the single character that
// stopped the run.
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
        // The decoder moves i past the whole character, which is what carries the loop forward
        // here.
        std::uint32_t cp = next_utf8_code_point(s, i);
        // JSON escapes hold 16 bits, so larger code points become a surrogate pair. U+1F600 minus
        // 0x10000 is 0xF600; its top bits 0x3D give d83d and its low ten bits 0x200 give de00.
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
    // A 64-bit integer takes at most 20 characters with its sign, so the buffer suffices and the
    // result code is not checked.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void append_records(std::string& out, const std::vector<RecordPtr>& records) {
    out.push_back('[');
    bool first = true;
    for (const auto& r : records) {
        // Null records are left out. `first` changes only when something is written, so a skipped
        // record leaves no stray comma.
        if (!r) continue;
        if (!first) out += ", ";
        first = false;
        append_store_json(out, *r);
    }
    out.push_back(']');
}


// ---- JSON reading ----

// Recursive-descent reader into ordered JSON values, with exact-size containers.
class Reader {
public:
    // Only the two pointers are kept, so the text has to outlive the reader.
    Reader(const char* begin, const char* end) : p_(begin), end_(end) {}

    // Accepts exactly one value with optional white space around it; "{} x" fails on the x.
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
    // Skips white space even when the wanted character does not follow.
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
        // The length test comes first, so the comparison cannot run past the end of the text.
        if (static_cast<std::size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
            p_ += n;
            return true;
        }
        return false;
    }

    Json value(int depth) {
        // Objects and arrays call back into value(), so the limit keeps hostile or damaged nesting
        // from using up the call stack.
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
            // Anything else is tried as a number, and number() rejects what does not look like
            // one.
            default: return number();
        }
        // Reached when a t, f or n does not begin the expected word.
        fail("unexpected character");
    }

    // Entered with p_ on the brace. Members are collected first, so the final container can be
    // reserved at its exact size.
    Json object(int depth) {
        ++p_;
        Json out = Json::object();
        auto& obj = out.get_ref<Json::object_t&>();
        if (consume('}')) return out;
        std::vector<std::pair<std::string, Json>> items;
        for (;;) {
            skip_ws();
            // This also rejects a trailing comma, since a key has to follow every comma.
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
            // A repeated key keeps its first position and takes the last value:
            // {"a":1,"b":2,"a":3} reads as a = 3, then b = 2.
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
        // Gathered in a growing vector and then moved into an array of the exact size, so a
        // long-lived array carries no spare capacity from growth.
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

    // Reads exactly four hex digits of either case and leaves p_ behind them: "00e9" gives 0xE9.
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
        // The run ended at the closing quote, so there was no escape and the text is finished.
        if (p_ != end_ && *p_ == '"') {
            out.assign(run, p_);
            ++p_;
            return;
        }
        // The run stopped at an escape, a control character or the end. What was read so far is
        // kept and the rest goes character by character.
        out.assign(run, p_);
        while (p_ != end_) {
            char c = *p_++;
            if (c == '"') return;
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a text");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash as the very last character leaves the loop and is reported as
            // unterminated text.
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
                    // A high surrogate is only half a character and needs a low one in the next
                    // escape. Without it the result is U+FFFD.
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                            const char* save = p_;
                            p_ += 2;
                            std::uint32_t lo = hex4();
                            // Joins the halves: d83d and de00 give 0x10000 + 0xF400 + 0x200 =
                            // 0x1F600.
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

    // Collects all characters a number may contain and leaves the exact check to from_chars, which
    // must use up the whole run. "1-2" is collected whole and then fails as a bad number.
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
            // Tries the signed type, then the unsigned one, then double. 9223372036854775808 is
            // one too large for int64 and becomes unsigned; integers beyond 64 bits end as a
            // double.
            std::int64_t i = 0;
            auto r = std::from_chars(start, p_, i);
            if (r.ec == std::errc() && r.ptr == p_) return Json(i);
            std::uint64_t u = 0;
            r = std::from_chars(start, p_, u);
            if (r.ec == std::errc() && r.ptr == p_) return Json(u);
        }
        double d = 0;
        auto r = std::from_chars(start, p_, d);
        // Also rejects values outside the range of a double, such as 1e999.
        if (r.ec != std::errc() || r.ptr != p_) fail("bad number");
        return Json(d);
    }

    const char* p_;
    const char* end_;
};

// ---- Fernet pieces ----

constexpr unsigned char kVersion = 0x80;
// The AES block size, which is also the length of the initialisation vector.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kMacLen = 32;
// Version byte, eight timestamp bytes and the initialisation vector: 25 bytes before the
// ciphertext.
constexpr std::size_t kHeaderLen = 1 + 8 + kBlock;
// Work is done in steps of 1 MiB, so lengths fit the int that the cipher calls take.
constexpr std::size_t kChunk = 1 << 20;

// These deleters let unique_ptr release the OpenSSL objects, also when an exception cuts the work
// short.
struct MacDeleter {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MacAlgDeleter {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// An HMAC-SHA256 computed over data given in parts: construct with the key, call update in the
// order of the bytes, then final once.
class Hmac {
public:
    explicit Hmac(const std::string& key) {
        mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!mac_) throw CryptoError("HMAC unavailable");
        ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
        char digest[] = "SHA256";
        // Length 0 lets OpenSSL measure the name itself. The name sits in a char array because the
        // call takes a non-const pointer.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (!ctx_ || EVP_MAC_init(ctx_.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                                  params) != 1)
            throw CryptoError("HMAC failed");
    }
    void update(const void* data, std::size_t n) {
        // Empty parts are skipped; the cipher can return zero bytes for a piece shorter than a
        // block.
        if (n && EVP_MAC_update(ctx_.get(), static_cast<const unsigned char*>(data), n) != 1)
            throw CryptoError("HMAC failed");
    }
    std::string final() {
        std::string out(kMacLen, '\0');
        std::size_t len = 0;
        if (EVP_MAC_final(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) != 1 ||
            len != kMacLen)
            throw CryptoError("HMAC failed");
        return out;
    }

private:
    // Members are destroyed in reverse order, so the context goes before the algorithm it was made
    // from.
    std::unique_ptr<EVP_MAC, MacAlgDeleter> mac_;
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx_;
};

// The position of a character is its 6-bit value. The decoder builds its reverse table from this
// same string, so both directions agree.
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void write_all(int fd, const char* p, std::size_t n) {
    // write may take only a part, so pointer and count move on until nothing is left.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write failed");
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// URL-safe base64 of a byte stream given in pieces, written to a file descriptor.
class Base64Writer {
public:
    // The descriptor is borrowed and not closed here. The few spare bytes take groups added around
    // the flush limit.
    explicit Base64Writer(int fd) : fd_(fd) { buf_.reserve(kChunk + 8); }
    // Base64 turns three bytes into four characters, so up to two bytes that do not fill a group
    // wait in carry_ for the next call. With pieces of 4 and 2 bytes, the first call writes one
    // group and keeps one byte, and the second completes another group.
    void put(const unsigned char* p, std::size_t n) {
        std::size_t i = 0;
        while (carry_len_ > 0 && carry_len_ < 3 && i < n) carry_[carry_len_++] = p[i++];
        // A very short piece may still not fill the group; then nothing is written and the bytes
        // stay in the carry.
        if (carry_len_ == 3) {
            emit3(carry_);
            carry_len_ = 0;
        }
        for (; i + 3 <= n; i += 3) {
            emit3(p + i);
            if (buf_.size() >= kChunk) flush();
        }
        while (i < n) carry_[carry_len_++] = p[i++];
    }
    // Call once after the last put. One leftover byte becomes two characters and "==", two become
    // three and "=": the single byte 0x4D is written as "TQ==".
    void finish() {
        if (carry_len_ == 1) {
            std::uint32_t v = static_cast<std::uint32_t>(carry_[0]) << 16;
            buf_.push_back(kUrlAlphabet[(v >> 18) & 63]);
            buf_.push_back(kUrlAlphabet[(v >> 12) & 63]);
            buf_ += "==";
        } else if (carry_len_ == 2) {
            std::uint32_t v = (static_cast<std::uint32_t>(carry_[0]) << 16) | (static_cast<std::uint32_t>(carry_[1]) << 8);
            buf_.push_back(kUrlAlphabet[(v >> 18) & 63]);
            buf_.push_back(kUrlAlphabet[(v >> 12) & 63]);
            buf_.push_back(kUrlAlphabet[(v >> 6) & 63]);
            buf_.push_back('=');
        }
        carry_len_ = 0;
        flush();
    }
    // Counts flushed characters only, so it is the full size only after finish.
    std::size_t written() const { return written_; }

private:
    // Packs 24 bits and cuts them into four 6-bit indexes, highest first.
    void emit3(const unsigned char* p) {
        std::uint32_t v = (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
        char q[4] = {kUrlAlphabet[(v >> 18) & 63], kUrlAlphabet[(v >> 12) & 63], kUrlAlphabet[(v >> 6) & 63],
                     kUrlAlphabet[v & 63]};
        buf_.append(q, 4);
    }
    void flush() {
        write_all(fd_, buf_.data(), buf_.size());
        written_ += buf_.size();
        buf_.clear();
    }
    int fd_;
    std::string buf_;
    unsigned char carry_[3] = {0, 0, 0};
    std::size_t carry_len_ = 0;
    std::size_t written_ = 0;
};

// Closes the descriptor on scope exit. Setting fd to -1 takes the descriptor away from it.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Recurses through the value and appends to one string, with ", " and ": " as separators. Object
// keys keep the order they have in the value.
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
        case Json::value_t::number_float: out += v.dump(); return;
        // JSON has no byte type, so bytes become a base64 text and read back as a plain string.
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
            // The messages are written from chat.messages below; taking them from the fields as
            // well could put the key there twice.
            if (it.key() == "messages") continue;
            if (!first) out += ", ";
            first = false;
            append_string(out, it.key());
            out += ": ";
            append_store_json(out, it.value());
        }
    }
    // The page sits two levels deep: "messages": {"messages": {"records": [...], "total": 2}}.
    // Without a page the outer object is written empty, and without chat.messages the key is left
    // out.
    if (chat.messages) {
        if (!first) out += ", ";
        out += "\"messages\": {";
        const MessagePage& page = *chat.messages;
        if (page.has_page) {
            out += "\"messages\": {\"records\": ";
            append_records(out, page.records);
            // The comma operator keeps both appends under the one condition, so an unset count
            // leaves neither key nor value.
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

// `first` says whether no chat was written before this range. It is passed by value, so each
// thread tracks its own separator.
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

// Joined in order, the pieces form one JSON object; with several pieces, a single one is not valid
// JSON by itself. Null chats and contacts are left out.
std::vector<std::string> serialize_store_pieces(const ChatMap& chats, const ContactMap& contacts,
                                                const JidMap* lid_to_phone, const JidSet* unresolvable_lids,
                                                const JidSet* unresolvable_names, const StatusMap* status_updates,
                                                std::size_t size_hint) {
    // Large stores are written by several threads, each taking a run of chats; the pieces
    // are written one after the other.
    std::size_t total_records = 0;
    // Each chat counts one more than its records, so chats without messages also add to the
    // balance.
    for (const auto& kv : chats)
        if (kv.second) total_records += kv.second->records().size() + 1;
    // hardware_concurrency may return 0 when the number is unknown, so at least one worker is
    // forced; four is the upper limit.
    unsigned workers = total_records >= 20000 ? std::min(4u, std::max(1u, std::thread::hardware_concurrency())) : 1u;

    std::vector<std::string> pieces;
    pieces.emplace_back();
    std::string& head = pieces.front();
    // With one worker this string takes the whole document, so it gets the hint plus a sixteenth.
    // Otherwise it holds only the opening.
    head.reserve(workers == 1 ? (size_hint ? size_hint + size_hint / 16 : 4096) : 64);
    head += "{\"chats\": {";
    bool any_chat = false;
    for (const auto& kv : chats)
        if (kv.second) any_chat = true;
    if (workers == 1) {
        append_chat_entries(head, chats.begin(), chats.end(), true);
    } else {
        std::vector<std::pair<ChatMap::const_iterator, ChatMap::const_iterator>> runs;
        // The share of each run, rounded up: 20000 with four workers gives 5001. Runs are cut
        // between chats, so one very large chat stays whole in one run.
        std::size_t per = total_records / workers + 1, acc = 0;
        auto run_start = chats.begin();
        for (auto it = chats.begin(); it != chats.end(); ++it) {
            acc += it->second ? it->second->records().size() + 1 : 0;
            // Stops cutting one run early, so the last run takes whatever remains and there are no
            // more runs than workers.
            if (acc >= per && runs.size() + 1 < workers) {
                runs.emplace_back(run_start, std::next(it));
                run_start = std::next(it);
                acc = 0;
            }
        }
        // This run can hold no chats when the last cut fell at the end; it then adds an empty
        // text.
        runs.emplace_back(run_start, chats.end());
        // Sized before the threads start, so each one writes to its own element and nothing is
        // moved under them.
        std::vector<std::string> parts(runs.size());
        // A run starts with ", " unless it holds the first written chat.
        std::vector<bool> first_flags(runs.size(), false);
        {
            bool seen = false;
            for (std::size_t i = 0; i < runs.size(); ++i) {
                // Worked out beforehand, because a thread cannot tell whether the runs before its
                // own hold only null chats.
                first_flags[i] = !seen;
                for (auto it = runs[i].first; it != runs[i].second; ++it)
                    if (it->second) seen = true;
            }
        }
        std::vector<std::thread> threads;
        std::vector<std::exception_ptr> errors(runs.size());
        std::size_t hint = size_hint / runs.size() + size_hint / 16 / runs.size();
        for (std::size_t i = 0; i < runs.size(); ++i) {
            // i is captured by value, since the loop changes it while the threads run.
            threads.emplace_back([&, i] {
                try {
                    parts[i].reserve(hint ? hint : 4096);
                    append_chat_entries(parts[i], runs[i].first, runs[i].second, first_flags[i]);
                } catch (...) {
                    // An exception that leaves a thread function ends the process, so it is stored
                    // and thrown again by the caller's thread.
                    errors[i] = std::current_exception();
                }
            });
        }
        // All threads are joined before anything is thrown: they use local variables of this
        // function, and destroying a running std::thread ends the process.
        for (auto& t : threads) t.join();
        for (auto& e : errors)
            if (e) std::rethrow_exception(e);
        for (auto& part : parts) pieces.push_back(std::move(part));
        // A fresh piece for everything after the chats.
        pieces.emplace_back();
    }
    (void)any_chat;
    // The tail piece after a threaded run, otherwise the same string as `head`. It is fetched only
    // now because adding pieces can move the vector's elements and invalidate `head`.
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
    // One given pointer is enough for all four keys to be written, with the others empty. With
    // none given the document ends after the contacts.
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
        // Starts with a comma, so it may only follow a key that is already written.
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

std::string serialize_store(const ChatMap& chats, const ContactMap& contacts, const JidMap* lid_to_phone,
                            const JidSet* unresolvable_lids, const JidSet* unresolvable_names,
                            const StatusMap* status_updates, std::size_t size_hint) {
    auto pieces = serialize_store_pieces(chats, contacts, lid_to_phone, unresolvable_lids, unresolvable_names,
                                         status_updates, size_hint);
    // A single piece is moved out, without a second copy of the text.
    if (pieces.size() == 1) return std::move(pieces.front());
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    std::string out;
    out.reserve(total);
    for (auto& p : pieces) {
        out += p;
        // Swapping with an empty string frees the piece at once, so the pieces and the joined text
        // are not all held to the end.
        std::string().swap(p);
    }
    return out;
}

// The inverse of serialize_store. Missing sections stay empty, and values are moved out of the
// parsed document instead of being copied.
StoreContent parse_store(std::string_view text) {
    Json doc = Reader(text.data(), text.data() + text.size()).document();
    if (!doc.is_object()) throw std::runtime_error("the store does not hold a JSON object");
    StoreContent out;
    // Returns a pointer into `doc`, or null when the key is missing.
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
            // One entry of the wrong kind rejects the whole store, so no chat or contact is
            // dropped silently.
            if (!it.value().is_object())
                throw std::runtime_error(std::string("an entry of the store's \"") + name + "\" is not an object");
            add(it.key(), std::move(it.value()));
        }
    };
    entries_of("chats", [&](const std::string& k, Json v) { out.chats.set(k, chat_from_json(std::move(v))); });
    entries_of("contacts", [&](const std::string& k, Json v) { out.contacts.set(k, make_record(std::move(v))); });
    // This section and the ones after it are read leniently: a wrong kind counts as missing and
    // unfit entries are passed over.
    if (Json* map = take("lid_to_phone"); map && map->is_object()) {
        for (auto it = map->begin(); it != map->end(); ++it)
            if (it.value().is_string()) out.lid_to_phone[it.key()] = it.value().get<std::string>();
    }
    auto read_set = [&](const char* name, JidSet& set) {
        if (Json* list = take(name); list && list->is_array())
            for (const auto& s : *list)
                if (s.is_string()) set.insert(s.get<std::string>());
    };
    read_set("unresolvable_lids", out.unresolvable_lids);
    read_set("unresolvable_names", out.unresolvable_names);
    if (Json* map = take("status_updates"); map && map->is_object()) {
        for (auto it = map->begin(); it != map->end(); ++it) {
            if (!it.value().is_array()) continue;
            std::vector<RecordPtr> list;
            for (auto& r : it.value())
                if (r.is_object()) list.push_back(make_record(std::move(r)));
            // A poster whose list is empty, or loses all its entries here, still gets a place in
            // the map.
            out.status_updates.set(it.key(), std::move(list));
        }
    }
    return out;
}

// Hands the text on as a single piece; the return value and errors are those of the other
// overload.
std::size_t write_token_file(const std::filesystem::path& path, std::string plaintext, std::string_view key) {
    std::vector<std::string> pieces;
    pieces.push_back(std::move(plaintext));
    return write_token_file(path, std::move(pieces), key);
}

// Streams the pieces through cipher, MAC and base64, so the whole ciphertext is not held in
// memory. Returns the size of the written token in characters.
std::size_t write_token_file(const std::filesystem::path& path, std::vector<std::string> pieces, std::string_view key) {
    FernetKey k = parse_fernet_key(key);
    unsigned char header[kHeaderLen];
    header[0] = kVersion;
    std::time_t now = std::time(nullptr);
    // A clock before 1970 is stored as 0 instead of wrapping to a huge unsigned number.
    std::uint64_t ts = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    // Stored with the highest byte first: b = 0 shifts by 56, b = 7 by 0.
    for (int b = 0; b < 8; ++b) header[1 + b] = static_cast<unsigned char>((ts >> (56 - 8 * b)) & 0xFF);
    // The vector starts at offset 9, after the version and the timestamp. A new one for each file
    // keeps equal contents from giving equal ciphertext.
    if (RAND_bytes(header + 9, static_cast<int>(kBlock)) != 1) throw CryptoError("no random bytes available");

    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char*>(k.encryption.data()), header + 9) != 1)
        throw CryptoError("AES initialisation failed");
    Hmac mac(k.signing);

    std::filesystem::path dir = path.parent_path();
    // The temporary file lies in the target's folder, because a rename replaces in one step only
    // within one file system.
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp writes the chosen name into its argument, so it gets a writable copy that ends in a
    // zero byte.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    FdCloser fd{::mkstemp(name.data())};
    if (fd.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir.string());
    std::string tmp_path(name.data());
    try {
        if (::fchmod(fd.fd, 0600) != 0) throw std::system_error(errno, std::generic_category(), "chmod failed");
        Base64Writer out(fd.fd);
        // The MAC takes the raw header and ciphertext, in the same order as they go to the file;
        // base64 is only the outer form.
        mac.update(header, kHeaderLen);
        out.put(header, kHeaderLen);
        // The cipher may add a held-back partial block to its output, hence the extra block of
        // room.
        std::vector<unsigned char> chunk(kChunk + kBlock);
        // The cipher context carries partial blocks from one piece to the next, so the piece
        // boundaries leave no mark in the token.
        for (auto& plaintext : pieces) {
            const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
            for (std::size_t off = 0; off < plaintext.size(); off += kChunk) {
                std::size_t n = std::min(kChunk, plaintext.size() - off);
                int len = 0;
                if (EVP_EncryptUpdate(ctx.get(), chunk.data(), &len, in + off, static_cast<int>(n)) != 1)
                    throw CryptoError("AES failed");
                mac.update(chunk.data(), static_cast<std::size_t>(len));
                out.put(chunk.data(), static_cast<std::size_t>(len));
            }
            // Frees each piece once it is encrypted, so memory shrinks as the work goes on.
            std::string().swap(plaintext);
        }
        int len = 0;
        // Writes the last block with its padding of 1 to 16 bytes, so even an empty text gives one
        // block.
        if (EVP_EncryptFinal_ex(ctx.get(), chunk.data(), &len) != 1) throw CryptoError("AES failed");
        mac.update(chunk.data(), static_cast<std::size_t>(len));
        out.put(chunk.data(), static_cast<std::size_t>(len));
        // The tag covers everything before it and goes last, which is where the reader looks for
        // it.
        std::string tag = mac.final();
        out.put(reinterpret_cast<const unsigned char*>(tag.data()), tag.size());
        // Writes out the leftover group and the buffered text; the sync below would miss both if
        // it came first.
        out.finish();
        if (::fsync(fd.fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync failed");
        int raw_fd = fd.fd;
        // Given up before closing, so a failing close is not followed by a second one in the
        // destructor.
        fd.fd = -1;
        if (::close(raw_fd) != 0) throw std::system_error(errno, std::generic_category(), "close failed");
        if (::rename(tmp_path.c_str(), path.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot replace " + path.string());
        FdCloser dfd{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        // Makes the rename durable where possible; a failure is ignored because the new file is
        // already in place.
        if (dfd.fd >= 0) ::fsync(dfd.fd);
        return out.written();
    } catch (...) {
        ::unlink(tmp_path.c_str());
        // The rename is the last step that can throw, so whatever arrives here left the old file
        // at `path` untouched.
        throw;
    }
}

// `empty` tells a file of zero bytes from a token whose text is empty; both return an empty
// string.
std::string read_token_file(const std::filesystem::path& path, std::string_view key, bool& empty) {
    empty = false;
    FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    // Tested before the key is parsed, so an empty file does not depend on the key.
    if (st.st_size == 0) {
        empty = true;
        return {};
    }
    FernetKey k = parse_fernet_key(key);

    // Maps each byte to its 6-bit value, or -1 outside the alphabet. It is built once and shared
    // by later calls.
    static const std::array<int, 256> value = [] {
        std::array<int, 256> v;
        v.fill(-1);
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kUrlAlphabet[i])] = i;
        return v;
    }();
    // Decode while reading, so the token text is never held whole.
    std::string raw(static_cast<std::size_t>(st.st_size) / 4 * 3 + 3, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(raw.data());
    std::size_t w = 0;
    std::vector<unsigned char> buf(kChunk);
    // acc and nbits hold the bits that do not yet make a byte. They live outside the read loop
    // because a group of four can be split between two reads.
    std::uint32_t acc = 0;
    int nbits = 0;
    bool padding = false;
    for (;;) {
        ssize_t n = ::read(fd.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        }
        if (n == 0) break;
        const unsigned char* p = buf.data();
        const unsigned char* e = p + n;
        while (p < e) {
            // Four characters at a time while they are all of the alphabet.
            if (nbits == 0 && !padding && e - p >= 4) {
                int a = value[p[0]], b = value[p[1]], c = value[p[2]], d = value[p[3]];
                // A -1 has the sign bit set, so the OR is negative as soon as one of the four is
                // outside the alphabet. The bytes then go one at a time below.
                if ((a | b | c | d) >= 0) {
                    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                      (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
                    dst[w] = static_cast<unsigned char>(v >> 16);
                    dst[w + 1] = static_cast<unsigned char>(v >> 8);
                    dst[w + 2] = static_cast<unsigned char>(v);
                    w += 3;
                    p += 4;
                    continue;
                }
            }
            // The slow path takes padding, white space and groups not whole in the buffer. Once
            // nbits is back to 0 the fast path can resume.
            unsigned char ch = *p++;
            int v = value[ch];
            if (v < 0) {
                if (ch == '=') {
                    padding = true;
                    continue;
                }
                if (ch == '\n' || ch == '\r' || ch == ' ' || ch == '\t') continue;
                throw CryptoError("invalid token: not URL-safe base64");
            }
            // After the first '=' only more '=' or white space may follow.
            if (padding) throw CryptoError("invalid token: not URL-safe base64");
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
            nbits += 6;
            // Each character adds six bits and a byte leaves as soon as eight are there. For
            // "TQ==" the values 19 and 16 make 1232 in 12 bits; shifted right by 4 that is 0x4D.
            if (nbits >= 8) {
                nbits -= 8;
                dst[w++] = static_cast<unsigned char>((acc >> nbits) & 0xFF);
            }
            if (nbits == 0) acc = 0;
        }
    }
    raw.resize(w);
    if (raw.empty() || static_cast<unsigned char>(raw[0]) != kVersion) throw CryptoError("invalid token: unknown version");
    // Also keeps the subtractions below from wrapping around.
    if (raw.size() < kHeaderLen + kMacLen) throw CryptoError("invalid token: too short");
    std::size_t signed_len = raw.size() - kMacLen;
    Hmac mac(k.signing);
    mac.update(raw.data(), signed_len);
    std::string expected = mac.final();
    // The comparison takes the same time wherever the tags differ. It comes before decryption, so
    // a changed token or a wrong key stops here and its bytes are not decrypted.
    if (CRYPTO_memcmp(expected.data(), raw.data() + signed_len, kMacLen) != 0)
        throw CryptoError("invalid token: signature does not match");
    std::size_t clen = signed_len - kHeaderLen;
    // CBC ciphertext is made of whole blocks, and padding makes at least one.
    if (clen == 0 || clen % kBlock != 0) throw CryptoError("invalid token: bad ciphertext length");

    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    unsigned char iv[kBlock];
    std::memcpy(iv, raw.data() + 9, kBlock);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char*>(k.encryption.data()), iv) != 1)
        throw CryptoError("AES initialisation failed");
    // Decrypt chunk by chunk into the front of the same buffer: the output never passes
    // the input already consumed.
    std::vector<unsigned char> out(kChunk + kBlock);
    auto* data = reinterpret_cast<unsigned char*>(raw.data());
    w = 0;
    // The reading position stays ahead of the writing position. After the first full chunk the
    // cipher holds back one block, so 1048560 bytes are written while the next input starts at 25
    // + 1048576.
    for (std::size_t off = 0; off < clen; off += kChunk) {
        std::size_t n = std::min(kChunk, clen - off);
        int len = 0;
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, data + kHeaderLen + off, static_cast<int>(n)) != 1)
            throw CryptoError("invalid token: cannot decrypt");
        std::memcpy(data + w, out.data(), static_cast<std::size_t>(len));
        w += static_cast<std::size_t>(len);
    }
    int len = 0;
    // Checks the padding and releases the held-back block without it.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data(), &len) != 1) throw CryptoError("invalid token: bad padding");
    std::memcpy(data + w, out.data(), static_cast<std::size_t>(len));
    w += static_cast<std::size_t>(len);
    // Cuts off what remains of the ciphertext and the tag behind the plain text.
    raw.resize(w);
    return raw;
}

}  // namespace lumorel
