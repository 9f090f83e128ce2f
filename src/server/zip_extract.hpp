// Extraction of a ZIP archive below one folder: nothing lands outside it and links are never
// made or followed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumorel {

struct ZipExtractRules {
    // Entries lose the archive's top folder (the one of its first entry).
    bool strip_top_folder = false;
    // Top-level names (after the stripping) passed over.
    std::function<bool(std::string_view name)> skip_top_level;
    // Files whose entry marks them executable are made 0755 (else every file is 0644).
    bool keep_executable = false;
    // A file that grows past the size its entry declares fails the extraction.
    bool hold_to_declared_sizes = false;
};

// What the files of `archive` declare they unpack to, in bytes; nothing on a failure, with
// its text in `error`.
std::optional<std::uint64_t> zip_declared_size(const std::filesystem::path& archive, std::string& error);

// Extracts `archive` below `dir` (made when missing). Entries that would land outside it
// (absolute names, "..", a link on the way) and link entries are passed over; a link in the
// place of a file is replaced. False on a failure, with its text in `error`, and after a
// cancel (`cancelled`, looked at before each piece of 65,536 bytes), with `error` empty.
bool extract_zip_below(const std::filesystem::path& archive, const std::filesystem::path& dir,
                       const ZipExtractRules& rules, const std::atomic<bool>& cancelled, std::string& error);

}  // namespace lumorel
