/*
 * Writes code points as UTF-8 and strings as ASCII-only JSON literals. Non-ASCII input is decoded
 * by next_utf8_code_point, which also moves the index, so broken bytes come out as U+FFFD and the
 * loops still advance.
 */
#include "core/json_text.hpp"

#include <cstdint>
#include <cstdio>

namespace lumorel {

namespace {

void append_u16(std::string& out, unsigned cp) {
    char buf[8];
    // The mask keeps the escape at four digits: six characters and the terminator fit the buffer.
    std::snprintf(buf, sizeof buf, "\\u%04x", cp & 0xFFFFu);
    out += buf;
}

}  // namespace

// Does not check the range; callers pass a valid code point. U+00E9 takes the second branch and
// gives the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string sanitize_utf8(const std::string& s) {
    std::string out;
    // A first guess only: one invalid byte grows to the three bytes of U+FFFD.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) append_utf8(out, next_utf8_code_point(s, i));
    return out;
}

void append_ascii_json_string(std::string& out, const std::string& s) {
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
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
                default:
                    if (c < 0x20 || c == 0x7F) {
                        // DEL is ASCII and JSON allows it unescaped, so only the codes below 0x20
                        // need an escape.
                        if (c == 0x7F) out.push_back(static_cast<char>(c));
                        else append_u16(out, c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            continue;
        }
        uint32_t cp = next_utf8_code_point(s, i);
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

}  // namespace lumorel
