// Whole-file Fernet reads and writes that keep one copy of the data in memory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumorel {

// Writes the Fernet token of `plaintext` (consumed: it is encrypted in place) to `path`:
// a temporary file in the same folder, flushed to disk and renamed over the target, mode 0600.
// Returns the token's length. Throws on failure; the old file then stays as it was.
std::size_t write_token_file(const std::filesystem::path& path, std::string plaintext, std::string_view key);
std::size_t write_token_file(const std::filesystem::path& path, std::vector<std::string> pieces, std::string_view key);

// The plaintext of the token in `path`. `empty` is set when the file has zero bytes (the
// result is then ""). Throws CryptoError for a damaged token or another key, and
// std::runtime_error when the file cannot be read.
std::string read_token_file(const std::filesystem::path& path, std::string_view key, bool& empty);

}  // namespace lumorel
