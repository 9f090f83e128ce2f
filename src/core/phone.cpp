#include "core/phone.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/countries.hpp"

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

std::string format_brazilian(std::string_view local) {
    std::string out = "+55";
    if (local.empty()) return out;
    std::string_view area = local.substr(0, 2);
    std::string_view rest = local.substr(area.size());
    out += ' ';
    out += area;
    if (rest.empty()) return out;
    out += ' ';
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
        for (const Country& c : countries())
            if (seen.insert(c.code).second) out.push_back(c.code);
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

}  // namespace lumorel
