// Quoting for XDG desktop entry files.
#pragma once

#include <string>
#include <string_view>

namespace lumorel::desktop_entry {

// One argument of an Exec key: double-quoted, with '"', '`', '$' and '\' escaped by
// a backslash and '%' doubled.
std::string quote_exec_argument(std::string_view arg);

// A value of type string as written in the file: '\' becomes "\\", and newline,
// tab, carriage return and a leading blank get their escapes.
std::string escape_string_value(std::string_view value);

}  // namespace lumorel::desktop_entry
