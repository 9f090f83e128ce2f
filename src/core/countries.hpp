// Countries with their dial codes, as the phone-pairing dialog lists them.
#pragma once

#include <string>
#include <vector>

namespace lumorel {

struct Country {
    std::string display;  // Portuguese name and "(+code)", UTF-8
    std::string code;     // dial code digits, no plus sign
};

// The dial-code table: Brazil first, then the others by Portuguese name.
const std::vector<Country>& countries();

}  // namespace lumorel
