#include "core/text.hpp"

#include <system_error>

namespace lumorel {

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    return out;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace lumorel
