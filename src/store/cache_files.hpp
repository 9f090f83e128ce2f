// Files of the media and voice caches: names made from message ids, and whole-file writes
// that never leave a partly written file under the final name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumorel {

// `id` + `extension` inside `dir`, or nothing when the id is empty or could leave the folder
// (a path separator, a parent-folder reference, a NUL).
std::optional<std::filesystem::path> cache_file_path(const std::filesystem::path& dir, std::string_view id,
                                                     std::string_view extension);

// The cache folder `dir` (media, voice notes), made 0700 when missing. Throws std::system_error.
void make_cache_dir(const std::filesystem::path& dir);

// A new empty file (mode 0600) beside `target` under a temporary name (core/temp_files.hpp), to be
// renamed over `target` once written. Throws std::system_error when it cannot be made.
std::filesystem::path make_temp_file_beside(const std::filesystem::path& target);

// Writes `bytes` to a new temporary file beside `target`, then moves it into place. With
// `replace` false an existing target is kept and false is returned. Throws std::system_error
// (std::filesystem_error among them) or std::runtime_error when the write fails.
bool write_file_atomic(const std::filesystem::path& target, std::string_view bytes, bool replace = true);

// The whole file; throws std::runtime_error when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace lumorel
