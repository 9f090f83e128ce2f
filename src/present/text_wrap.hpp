// Text wrapped at word boundaries for reading line by line in a text field.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumorel {

// `text` in lines of at most `width` characters (code points, not bytes), broken at single
// spaces: each line break starts a paragraph, an empty paragraph stays an empty line, a word
// longer than `width` stands alone unbroken, and a paragraph of spaces only gives no line.
std::string wrap_text(std::string_view text, std::size_t width = 100);

}  // namespace lumorel
