// JSON text in the layout the program's files use: every non-ASCII character as a
// \u escape, and either compact with ", " / ": " separators or indented with "," / ": ".
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace lumorel {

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
