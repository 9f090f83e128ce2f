// Optional KEY=VALUE configuration from the .env file in the install folder,
// and the release source derived from it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumorel {

struct DotenvEntry {
    std::string key;
    std::string value;
};

// The entries of a .env text in file order. Lines and their key and value are
// trimmed; empty lines, lines starting with "#", lines without "=" and lines with
// an empty key are skipped; a line splits at its first "=". Reading stops at the
// first line that is not valid UTF-8 (or holds a NUL); entries before it are kept.
std::vector<DotenvEntry> parse_dotenv(std::string_view text);

// The value of `key` in the .env file itself (first match), or `fallback` when the
// file is missing, unreadable or has no such key. The environment is not consulted.
std::string read_env_value(const std::filesystem::path& file, std::string_view key,
                           std::string_view fallback = {});

inline constexpr std::string_view kDefaultGithubRepo = "lumorel-app/lumorel";

// "owner/name" of the release repository: the environment's LUMOREL_GITHUB_REPO, else the
// one in resource_path(".env"), else the built-in default (an empty value counts as none).
// Changes nothing in the environment.
std::string github_repo();

// "https://api.github.com/repos/<github_repo()>/releases/latest".
std::string github_api_latest_release();

}  // namespace lumorel
