// The settings dialog's values as text: the checks of its number fields and the speed texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumorel {

class Texts;

// A whole number from `low` to `high`, surrounding blanks ignored; nothing for anything else
// (empty, letters, a sign, a number out of range or too large for an int).
std::optional<int> parse_whole_number(std::string_view text, int low, int high);

// The message page size: at least 1.
std::optional<int> parse_page_size(std::string_view text);
// The server port: 1024 to 65535.
std::optional<int> parse_port(std::string_view text);

// The playback speeds in the order the dialog lists them.
inline constexpr double SETTINGS_SPEEDS[] = {1.0, 1.5, 2.0};
// The position of a stored speed among them; 0 when it is none of them.
int speed_position(double speed);
// "1,5×": one decimal, its point the text of `decimal_separator`.
std::string format_speed_text(double speed, const Texts& texts);

}  // namespace lumorel
