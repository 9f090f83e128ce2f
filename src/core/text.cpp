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

std::string cut_to_listen(std::string_view text, std::size_t max_chars, std::string_view mark) {
    // The byte where each character starts, up to one past the limit.
    std::size_t chars = 0, cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) {
            cut = i;
            break;
        }
        ++chars;
    }
    if (cut == text.size()) return std::string(text);
    std::string_view kept = text.substr(0, cut);
    // A word cut in two reads badly: end at the last blank of the last fifth, if there is one.
    const std::size_t blank = kept.find_last_of(" \t\r\n");
    if (blank != std::string_view::npos && blank >= cut - cut / 5) kept = kept.substr(0, blank);
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t' || kept.back() == '\r' || kept.back() == '\n'))
        kept.remove_suffix(1);
    return std::string(kept) + std::string(mark);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace lumorel
