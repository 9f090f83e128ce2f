/*
 * Turns text of several lines into one spoken line: characters gather in a line buffer, and a line
 * break moves the trimmed buffer to the result with a pause before it.
 */
#include "platform/speech.hpp"

namespace lumorel::platform {

namespace {

bool ends_a_phrase(const std::string& text) {
    if (text.empty()) return true;
    static constexpr std::string_view kMarks = ".!?:;,";
    if (kMarks.find(text.back()) != std::string_view::npos) return true;
    return text.ends_with("\xE2\x80\xA6");  // an ellipsis
}

}  // namespace

std::string one_utterance(std::string_view text) {
    std::string out;
    std::string line;
    auto finish_line = [&] {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) {
            line.clear();
            return;
        }
        // Traced: "Hello\n\n now:\n go" gives "Hello. now: go".
        line.erase(line.find_last_not_of(' ') + 1);
        if (!out.empty()) out += ends_a_phrase(out) ? " " : ". ";
        out.append(line, first);
        line.clear();
    };
    for (const char c : text) {
        // A "\r\n" pair finishes twice; the second time the buffer is empty and adds nothing.
        if (c == '\n' || c == '\r' || c == '\f' || c == '\v') finish_line();
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) line += ' ';
        else line += c;
    }
    finish_line();
    return out;
}

}  // namespace lumorel::platform
