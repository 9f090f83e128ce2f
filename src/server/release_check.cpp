/*
 * Version texts are parsed into four numbers and a suffix, and ordered by the numbers before the
 * suffix. From a release reply one ZIP asset is picked by name, and its address is then checked
 * for an allowed scheme. Odd input leads to an empty result or false, not to an exception: members
 * that are missing or of another type read as empty text, and versions that do not parse are not
 * newer.
 */
#include "server/release_check.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace lumorel {

namespace {

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can
    // hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int suffix_rank(const std::string& suffix) {
    if (suffix == "dev") return 0;
    if (suffix == "alpha") return 1;
    if (suffix == "beta") return 2;
    // No suffix, the finished release, ranks highest.
    return 3;
}

std::string text_member(const nlohmann::json& obj, const char* name) {
    if (!obj.is_object()) return {};
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    ReleaseVersion v;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        if (p == end || !std::isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
        auto [next, ec] = std::from_chars(p, end, v.numbers[static_cast<std::size_t>(i)]);
        // A group too large for unsigned long long ends here instead of wrapping.
        if (ec != std::errc()) return std::nullopt;
        p = next;
    }
    // Whatever follows the fourth number must be a known suffix, so "1.2.3.4.5" fails on ".5".
    v.suffix = lower(std::string(p, end));
    if (!v.suffix.empty() && v.suffix != "dev" && v.suffix != "alpha" && v.suffix != "beta") return std::nullopt;
    return v;
}

std::strong_ordering compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
    if (auto c = a.numbers <=> b.numbers; c != 0) return c;
    return suffix_rank(a.suffix) <=> suffix_rank(b.suffix);
}

bool is_newer_release(std::string_view remote, std::string_view local) {
    const auto r = parse_release_version(remote);
    const auto l = parse_release_version(local);
    return r && l && compare_release_versions(*r, *l) > 0;
}

std::string version_of_tag(const std::string& tag) {
    const std::size_t start = tag.find_first_not_of("vV");
    return start == std::string::npos ? std::string() : tag.substr(start);
}

bool is_loopback_http(std::string_view url) {
    const std::string text = lower(std::string(url));
    if (!text.starts_with("http://")) return false;
    std::string authority = text.substr(7, text.find_first_of("/?#", 7) - 7);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host;
    // An IPv6 address has colons of its own, so the brackets and not the first colon bound it.
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        in6_addr v6{};
        return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }
    host = authority.substr(0, authority.find(':'));
    if (host == "localhost") return true;
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::optional<std::string> release_zip_asset(const nlohmann::json& release, bool allow_http) {
    if (!release.is_object()) return std::nullopt;
    auto assets = release.find("assets");
    if (assets == release.end() || !assets->is_array()) return std::nullopt;
    const nlohmann::json* chosen = nullptr;
    for (const auto& asset : *assets) {
        const std::string name = lower(text_member(asset, "name"));
        // The exact name wins wherever it stands, so the search ends here, while a plain ".zip"
        // match is kept only as the first fallback.
        if (name == "lumorel.zip") {
            chosen = &asset;
            break;
        }
        if (!chosen && name.size() >= 4 && name.ends_with(".zip")) chosen = &asset;
    }
    if (!chosen) return std::nullopt;
    const std::string url = text_member(*chosen, "browser_download_url");
    const std::string scheme = lower(url);
    // The asset is already settled: when its address is refused, no other asset is tried.
    if (!scheme.starts_with("https://") && !(allow_http && is_loopback_http(url))) return std::nullopt;
    return url;
}

}  // namespace lumorel
