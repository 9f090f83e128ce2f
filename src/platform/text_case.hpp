// Case mapping of UTF-8 text by the Unicode rules of the system's text library.
#pragma once

#include <string>
#include <string_view>

namespace lumorel::platform {

// `text` in small letters (every script's capitals, accented ones too). Invalid sequences
// become U+FFFD first.
std::string lower_case(std::string_view text);

}  // namespace lumorel::platform
