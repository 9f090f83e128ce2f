/*
 * Tells phone numbers apart from real display names and turns digit strings or chat identifiers
 * into readable numbers. format_number keeps the ASCII digits before any '@' or ':' and compares
 * their start with the dial codes from known_country_codes; that list is longest first, so the
 * first match is also the most specific. Separately, ascii_digits walks UTF-8 text and rewrites
 * digits of other scripts through a sorted table of zeros. The only shared state is the dial code
 * list, built on first use.
 */
#include "core/phone.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "core/countries.hpp"
#include "core/json_text.hpp"

namespace lumorel {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Characters, not bytes: UTF-8 continuation bytes are not counted.
size_t char_count(std::string_view s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The zero of each run of ten decimal digits in Unicode 15, in order.
constexpr char32_t kDigitZeros[] = {
    0x30, 0x660, 0x6F0, 0x7C0, 0x966, 0x9E6, 0xA66, 0xAE6, 0xB66, 0xBE6, 0xC66, 0xCE6, 0xD66, 0xDE6, 0xE50,
    0xED0, 0xF20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40,
    0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10, 0x104A0, 0x10D30, 0x11066, 0x110F0,
    0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50,
    0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0,
    0x1E4F0, 0x1E950, 0x1FBF0};

// Expects the digits after the 55. "11987654321" gives area "11" and rest "987654321", so the
// result is "+55 11 98765-4321".
std::string format_brazilian(std::string_view local) {
    std::string out = "+55";
    if (local.empty()) return out;
    std::string_view area = local.substr(0, 2);
    std::string_view rest = local.substr(area.size());
    out += ' ';
    out += area;
    if (rest.empty()) return out;
    out += ' ';
    // Nine digits split 5-4 and other lengths above four keep the last four after the hyphen.
    // Shorter rests split after the first digit, which stays in range because the rest is not
    // empty here.
    size_t split = rest.size() == 9 ? 5 : rest.size() > 4 ? rest.size() - 4 : 1;
    out += rest.substr(0, split);
    out += '-';
    out += rest.substr(split);
    return out;
}

}  // namespace

bool is_phone_like(std::string_view name) {
    std::string_view s = trim(name);
    if (s.empty()) return false;
    size_t digits = static_cast<size_t>(std::count_if(s.begin(), s.end(), is_digit));
    if (digits == s.size()) return true;
    // The 70 % test in whole numbers: "+55 11 98765-4321" has 13 digits in 17 characters, and 130
    // >= 119 passes.
    return digits >= 7 && digits * 10 >= char_count(s) * 7;
}

bool is_phone_like(const std::string& name) { return is_phone_like(std::string_view(name)); }

bool is_phone_like(const char* name) { return name != nullptr && is_phone_like(std::string_view(name)); }

bool is_phone_like(const std::optional<std::string>& name) {
    return name.has_value() && is_phone_like(std::string_view(*name));
}

const std::vector<std::string>& known_country_codes() {
    static const std::vector<std::string> codes = [] {
        std::vector<std::string> out;
        std::unordered_set<std::string> seen;
        // Countries can share a dial code; insert reports false for a repeat, so each code is
        // listed once.
        for (const Country& c : countries())
            if (seen.insert(c.code).second) out.push_back(c.code);
        // Without this order a short code could match in format_number before a longer one that
        // begins with it.
        std::stable_sort(out.begin(), out.end(),
                         [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        return out;
    }();
    return codes;
}

std::string format_number(const std::string& text) {
    std::string_view before_at = std::string_view(text).substr(0, text.find('@'));
    // "<number>:<device>@..." names one device of the account: the device is no part of the number.
    before_at = before_at.substr(0, before_at.find(':'));
    std::string digits;
    for (char c : before_at)
        if (is_digit(c)) digits.push_back(c);
    if (digits.empty()) return text;
    // The suffix is looked for in the whole text, since the digits were cut off before the '@'.
    if (text.find("@lid") != std::string::npos || digits.size() >= 14) return digits;

    for (const std::string& code : known_country_codes()) {
        if (!digits.starts_with(code)) continue;
        std::string_view local = std::string_view(digits).substr(code.size());
        if (code == "55") return format_brazilian(local);
        std::string out = "+" + code;
        if (!local.empty()) {
            out += ' ';
            out += local;
        }
        return out;
    }
    return "+" + digits;
}

int decimal_digit_value(char32_t c) {
    // Finds the first zero above c, so the entry before it is the nearest zero at or below c.
    // U+0665 lands on 0x660 and gives 5. The table must stay in ascending order.
    const auto* after = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), c);
    if (after == std::begin(kDigitZeros)) return -1;
    const char32_t zero = *(after - 1);
    return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

std::string ascii_digits(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // The decoder moves i past the character, so start to i spans its original bytes for the
        // copy below.
        const int digit = decimal_digit_value(next_utf8_code_point(text, i));
        if (digit >= 0)
            out.push_back(static_cast<char>('0' + digit));
        else
            out.append(text.substr(start, i - start));
    }
    return out;
}

}  // namespace lumorel
