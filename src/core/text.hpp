// Small text helpers shared by the store and the views.
#pragma once

#include <string>
#include <string_view>

namespace lumorel {

// Without leading and trailing blanks, tabs and line breaks.
std::string trim(std::string_view s);

// Every line break ("\r\n", "\r" or "\n") as one blank: a text fit for a one-line row or a name.
std::string one_line(std::string_view text);

// The system's words for an errno value.
std::string errno_text(int err);

}  // namespace lumorel
