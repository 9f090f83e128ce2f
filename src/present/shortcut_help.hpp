// The keyboard commands as one text to read line by line: four sections, each a header line and
// a line per key, an empty line between sections.
#pragma once

#include <string>

namespace lumorel {

class Texts;

std::string shortcut_help_text(const Texts& texts);

}  // namespace lumorel
