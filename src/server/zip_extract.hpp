// Extraction of a ZIP archive below one folder: nothing lands outside it and links are never
// made or followed.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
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
};

// Extracts `archive` below `dir` (made when missing). Entries that would land outside it
// (absolute names, "..", a link on the way) and link entries are passed over; a link in the
// place of a file is replaced. False on a failure, with its text in `error`, and after a
// cancel (`cancelled` set between entries), with `error` empty.
bool extract_zip_below(const std::filesystem::path& archive, const std::filesystem::path& dir,
                       const ZipExtractRules& rules, const std::atomic<bool>& cancelled, std::string& error);

}  // namespace lumorel
