// Identifier forms: phone ("@s.whatsapp.net", "@c.us"), alias ("@lid"), group ("@g.us").
#pragma once

#include <string>
#include <string_view>

namespace lumorel::jid {

inline constexpr std::string_view kPhone = "@s.whatsapp.net";
inline constexpr std::string_view kCUs = "@c.us";
inline constexpr std::string_view kLid = "@lid";
inline constexpr std::string_view kGroup = "@g.us";

inline bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
inline bool is_phone(std::string_view s) { return ends_with(s, kPhone); }
inline bool is_c_us(std::string_view s) { return ends_with(s, kCUs); }
inline bool is_lid(std::string_view s) { return ends_with(s, kLid); }
inline bool is_group(std::string_view s) { return ends_with(s, kGroup); }
inline bool is_broadcast(std::string_view s) { return ends_with(s, "@broadcast"); }
inline bool is_newsletter(std::string_view s) { return ends_with(s, "@newsletter"); }

// "@c.us" becomes "@s.whatsapp.net"; anything else is returned unchanged.
inline std::string normalize(std::string_view s) {
    if (!is_c_us(s)) return std::string(s);
    return std::string(s.substr(0, s.size() - kCUs.size())) + std::string(kPhone);
}

// The text before the last "@" (all of it when there is none).
inline std::string local_part(std::string_view s) {
    auto at = s.rfind('@');
    return std::string(at == std::string_view::npos ? s : s.substr(0, at));
}

// The local part without a device part (cut at its first ":").
inline std::string user(std::string_view s) {
    std::string local = local_part(s);
    auto colon = local.find(':');
    if (colon != std::string::npos) local.resize(colon);
    return local;
}

// The identifier without a device part (the text between ":" and "@").
inline std::string strip_device(std::string_view s) {
    auto at = s.rfind('@');
    if (at == std::string_view::npos) return std::string(s);
    auto colon = s.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(s);
    return std::string(s.substr(0, colon)) + std::string(s.substr(at));
}

// A phone identifier's "@c.us" form; others unchanged.
inline std::string to_c_us(std::string_view s) {
    if (!is_phone(s)) return std::string(s);
    return std::string(s.substr(0, s.size() - kPhone.size())) + std::string(kCUs);
}

// A "@c.us" identifier's "@s.whatsapp.net" form (same as normalize).
inline std::string to_phone(std::string_view s) { return normalize(s); }

}  // namespace lumorel::jid
