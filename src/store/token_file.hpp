// Whole-file Fernet reads and writes that keep one copy of the data in memory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_buffer.hpp"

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

// The same in pages of its own, not zero-filled first: a store's plaintext can be given back
// while it is parsed (PageBuffer::release_before).
struct TokenText {
    platform::PageBuffer buffer;
    std::size_t size = 0;
    std::string_view view() const { return {buffer.data(), size}; }
};
TokenText read_token_text(const std::filesystem::path& path, std::string_view key, bool& empty);

// Writes all `n` bytes to `fd`; throws std::system_error when a write fails.
void write_all(int fd, const char* p, std::size_t n);

}  // namespace lumorel
