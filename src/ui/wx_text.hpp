// The program's texts are UTF-8; the toolkit's strings are not.
#pragma once

#include <string>

#include <wx/string.h>

namespace lumorel {

inline wxString W(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }

}  // namespace lumorel
