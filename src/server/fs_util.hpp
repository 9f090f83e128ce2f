// File helpers of the server setup.
#pragma once

#include <filesystem>
#include <string>

namespace lumorel {

// Deletes `path` with everything below it, going on past entries that cannot be deleted.
// A symbolic link is deleted itself, never followed. True when nothing is left.
bool remove_tree_ignoring_errors(const std::filesystem::path& path);

// The whole file as bytes; false when it cannot be read.
bool read_whole_file(const std::filesystem::path& path, std::string& out);

bool is_regular_file_noexcept(const std::filesystem::path& path);
bool is_directory_noexcept(const std::filesystem::path& path);

}  // namespace lumorel
