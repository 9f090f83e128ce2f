/*
 * Builds and recognises temporary names from one shared marker and suffix length, so changing
 * either constant leaves files already on disk unrecognised.
 */
#include "core/temp_files.hpp"

namespace lumorel {

namespace {

constexpr std::string_view kMarker = ".lumorel-tmp-";
constexpr std::size_t kRandomChars = 6;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string temp_file_template(const std::filesystem::path& target) {
    std::string name = "." + target.filename().string() + std::string(kMarker) + std::string(kRandomChars, 'X');
    return (target.parent_path() / name).string();
}

bool is_temp_file_name(std::string_view name) {
    // The shortest match has 21 characters: the dot, one of the target's name, 13 of marker and 6
    // random; this also keeps the subtractions below from wrapping.
    if (name.size() < 2 + kMarker.size() + kRandomChars || name.front() != '.') return false;
    const std::string_view random = name.substr(name.size() - kRandomChars);
    for (char c : random)
        if (!is_alnum(c)) return false;
    return name.substr(name.size() - kRandomChars - kMarker.size(), kMarker.size()) == kMarker;
}

}  // namespace lumorel
