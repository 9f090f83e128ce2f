// The program's own releases: the four-number versions they carry, their order, and what a
// release reply offers (its version and the ZIP archive to install).
#pragma once

#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumorel {

struct ReleaseVersion {
    std::array<unsigned long long, 4> numbers{};
    std::string suffix;  // "", "dev", "alpha" or "beta"
};

// Four groups of digits joined by ".", then nothing or "dev", "alpha", "beta" in any letter
// case; blanks around are allowed. Nothing for any other text.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// dev < alpha < beta < no suffix, after the four numbers.
std::strong_ordering compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b);

// True only when both parse and `remote` is the higher.
bool is_newer_release(std::string_view remote, std::string_view local);

// The version a release's tag names: the tag without its leading "v"s and "V"s.
std::string version_of_tag(const std::string& tag);

// An http address whose host is this machine's loopback ("localhost", 127.0.0.0/8, [::1]):
// the only place the release check and download may go without TLS.
bool is_loopback_http(std::string_view url);

// The address of the archive to install: the asset named "lumorel.zip" (any case), else the
// first whose name ends in ".zip"; an address that is not https counts as none, unless
// `allow_http` (a release host reached over plain http) lets a loopback http one through.
std::optional<std::string> release_zip_asset(const nlohmann::json& release, bool allow_http = false);

}  // namespace lumorel
