/*
 * Checks number fields typed as text and turns playback speeds into list positions and labels. The
 * page size and port checks differ only in the range they give parse_whole_number.
 */
#include "present/settings_values.hpp"

#include <cmath>
#include <cstdio>
#include <iterator>

#include "present/message_rows.hpp"

namespace lumorel {

std::optional<int> parse_whole_number(std::string_view text, int low, int high) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // Wider than int on purpose: value is at most `high` before each step, so ten times that plus
    // a digit still fits. For a port, "65536" passes 6553 and is refused at the last digit.
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Past the range already: longer digit strings can only grow.
        if (value > high) return std::nullopt;
    }
    // Checked only after the last digit, since the start of a valid number may be below the range:
    // "8080" begins as 8.
    if (value < low) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<int> parse_page_size(std::string_view text) { return parse_whole_number(text, 1, 2147483647); }

std::optional<int> parse_port(std::string_view text) { return parse_whole_number(text, 1024, 65535); }

// Compared with a small tolerance, so a speed that picked up a rounding error on its way still
// finds its entry.
int speed_position(double speed) {
    for (std::size_t i = 0; i < std::size(SETTINGS_SPEEDS); ++i)
        if (std::fabs(SETTINGS_SPEEDS[i] - speed) < 1e-9) return static_cast<int>(i);
    return 0;
}

std::string format_speed_text(double speed, const Texts& texts) {
    char number[32];
    std::snprintf(number, sizeof number, "%.1f", speed);
    std::string text = number;
    // Only the point is replaced; a number printed without one stays as it is.
    if (const auto dot = text.find('.'); dot != std::string::npos) text.replace(dot, 1, texts.t("decimal_separator"));
    return text + "\u00d7";
}

}  // namespace lumorel
