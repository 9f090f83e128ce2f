// Phone-number helpers: is a display name really a number, and the readable form of a number.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumorel {

// True when a display name is really a phone number: digits only after trimming,
// or at least 7 digits making at least 70 % of the trimmed characters.
bool is_phone_like(std::string_view name);
bool is_phone_like(const std::string& name);
bool is_phone_like(const char* name);  // null counts as missing
bool is_phone_like(const std::optional<std::string>& name);

// Readable phone number of a digit string or chat identifier ("5511987654321@c.us" ->
// "+55 11 98765-4321"). Linked-device aliases come back as bare digits; text without
// digits comes back unchanged.
std::string format_number(const std::string& text);

// The value of a decimal digit of any script (Arabic-Indic, Devanagari, fullwidth...), or -1.
int decimal_digit_value(char32_t c);
// `text` with each decimal digit of any script written as its ASCII digit, all else as it was.
std::string ascii_digits(std::string_view text);

// The distinct dial codes of the country table, longest first.
const std::vector<std::string>& known_country_codes();

}  // namespace lumorel
