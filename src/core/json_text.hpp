// JSON text in the layout the program's files use: every non-ASCII character as a
// \u escape, and either compact with ", " / ": " separators or indented with "," / ": ".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumorel {

// Decodes the UTF-8 sequence at s[i] and moves `i` past it. A byte that starts no valid
// sequence (a stray or missing continuation, an overlong form, a surrogate, a value above
// U+10FFFF) gives U+FFFD and moves `i` by one.
inline std::uint32_t next_utf8_code_point(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    const int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    std::uint32_t cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (int k = 1; k < len; ++k) {
        const unsigned char cc = byte(i + static_cast<std::size_t>(k));
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3Fu);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

// Appends the UTF-8 form of code point `cp`.
void append_utf8(std::string& out, std::uint32_t cp);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(const std::string& s);

// Appends `s` as a JSON string literal, ASCII only.
void append_ascii_json_string(std::string& out, const std::string& s);

namespace detail {

template <typename Json>
void append_json(std::string& out, const Json& v, int indent, int depth) {
    auto newline = [&](int d) {
        out.push_back('\n');
        out.append(static_cast<size_t>(indent * d), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += indent >= 0 ? "," : ", ";
                first = false;
                if (indent >= 0) newline(depth + 1);
                append_ascii_json_string(out, it.key());
                out += ": ";
                append_json(out, it.value(), indent, depth + 1);
            }
            if (indent >= 0) newline(depth);
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += indent >= 0 ? "," : ", ";
                first = false;
                if (indent >= 0) newline(depth + 1);
                append_json(out, item, indent, depth + 1);
            }
            if (indent >= 0) newline(depth);
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::string:
            append_ascii_json_string(out, v.template get_ref<const std::string&>());
            return;
        default:
            // Numbers, booleans, null and binary: the library's own text is already ASCII.
            out += v.dump();
            return;
    }
}

}  // namespace detail

// indent < 0: one line with ", " and ": "; indent >= 0: that many spaces per level.
template <typename Json>
std::string dump_ascii_json(const Json& v, int indent = -1) {
    std::string out;
    detail::append_json(out, v, indent, 0);
    return out;
}

}  // namespace lumorel
