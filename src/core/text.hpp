// Small text helpers shared by the store and the views.
#pragma once

#include <string>
#include <string_view>

namespace lumorel {

// Without leading and trailing blanks, tabs and line breaks.
std::string trim(std::string_view s);

// Every line break ("\r\n", "\r" or "\n") as one blank: a text fit for a one-line row or a name.
std::string one_line(std::string_view text);

// How many characters a listener takes in one go.
inline constexpr std::size_t kListenLimit = 200;

// A text a listener can take in one go: at most `max_chars` characters, cut after a word where one
// ends near the limit, with `mark` where it was cut.
std::string cut_to_listen(std::string_view text, std::size_t max_chars = kListenLimit, std::string_view mark = "\u2026");

// The system's words for an errno value.
std::string errno_text(int err);

}  // namespace lumorel
