// Small text helpers shared by the store and the views.
#pragma once

#include <string>
#include <string_view>

namespace lumorel {

// Without leading and trailing blanks, tabs and line breaks.
std::string trim(std::string_view s);

}  // namespace lumorel
