/*
 * Text is cut at each line feed, and every paragraph is filled greedily: words join the current
 * line while they fit, otherwise a new line begins. All paragraphs append to one list of lines,
 * which is joined with line feeds at the end. Widths are counted in code points, so accented or
 * non-Latin text wraps at the same visible count as plain letters.
 */
#include "present/text_wrap.hpp"

#include <vector>

#include "core/json_text.hpp"

namespace lumorel {

namespace {

std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    // The loop has no step for `i`: next_utf8_code_point moves it past one code point.
    for (std::size_t i = 0; i < s.size(); ++n) next_utf8_code_point(s, i);
    return n;
}

void wrap_paragraph(std::string_view paragraph, std::size_t width, std::vector<std::string>& lines) {
    if (paragraph.empty()) {
        lines.emplace_back();
        return;
    }
    std::string line;
    std::size_t line_length = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = paragraph.find(' ', start);
        const std::string_view word = paragraph.substr(start, end == std::string_view::npos ? end : end - start);
        const std::size_t length = characters(word);
        // Also true after leading spaces, whose empty words leave the line empty, so those spaces
        // vanish.
        if (line.empty()) {
            line = word;
            line_length = length;
        } else if (line_length + 1 + length <= width) {
            // The 1 is the joining space. With width 10, "hello" and "world" need 5 + 1 + 5 = 11
            // and are split; width 11 keeps them together.
            line += ' ';
            line += word;
            line_length += 1 + length;
        } else {
            lines.push_back(std::move(line));
            line = word;
            line_length = length;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Empty when the paragraph held only spaces, or when a trailing space fell just past the
    // width.
    if (!line.empty()) lines.push_back(std::move(line));
}

}  // namespace

std::string wrap_text(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        std::string_view paragraph = text.substr(start, end == std::string_view::npos ? end : end - start);
        // Text with CRLF line ends would otherwise keep a carriage return that counts as a
        // character.
        if (paragraph.ends_with('\r')) paragraph.remove_suffix(1);
        wrap_paragraph(paragraph, width, lines);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace lumorel
