// Installing a release of the program: its archive streamed to a file, extracted below a
// folder of its own, and a shell script that waits for this process to end, copies the new
// files over the install folder (putting back the previous ones when it cannot) and starts the
// program again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace lumorel {

// Streams `url` into `target` (made, 0600) in pieces of 65,536 bytes; `progress` (bytes so
// far, the announced length or 0) after each. Only https, or plain http to a loopback host,
// is asked; redirects are followed over https only. False on a failure, with its text in
// `error`; false with `error` empty once `cancelled` is set (checked before each piece).
bool download_release_archive(const std::string& url, const std::filesystem::path& target,
                              const std::atomic<bool>& cancelled,
                              const std::function<void(std::uint64_t done, std::uint64_t total)>& progress,
                              std::string& error,
                              std::chrono::milliseconds read_timeout = std::chrono::seconds(60));

// The bar's value for a download: the whole percentage received, at most 99; 0 when the
// length is unknown.
int download_percent(std::uint64_t done, std::uint64_t total);

// The most a release archive may unpack to.
inline constexpr std::uint64_t kReleaseSizeCeiling = std::uint64_t(2) << 30;

struct ReleaseExtraction {
    enum class Kind { Done, Cancelled, Failed, TooLarge, NoSpace };
    Kind kind = Kind::Failed;
    std::string error;           // Failed: what went wrong
    std::uint64_t declared = 0;  // TooLarge, NoSpace: what the archive unpacks to
    std::uint64_t room = 0;      // TooLarge: the ceiling; NoSpace: the free space
    bool done() const { return kind == Kind::Done; }
};

// Extracts `archive` below `folder`: nothing outside it, links passed over, executables kept.
// What the archive declares must stay under `ceiling` and fit in the folder's free space, and
// no file may grow past its declared size. `cancelled` is looked at before each piece.
ReleaseExtraction extract_release_archive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                          const std::atomic<bool>& cancelled,
                                          std::uint64_t ceiling = kReleaseSizeCeiling);

// What of an extracted release replaces the install: a folder that is the one entry not
// beginning with "." is descended into (once), then its sub-folder "Lumorel" when it has one.
std::filesystem::path release_source_folder(const std::filesystem::path& extracted);

// Whether this user cannot write to `folder` (a probe file is made and removed).
bool folder_needs_admin(const std::filesystem::path& folder);

struct InstallScript {
    std::filesystem::path source;       // the new files
    std::filesystem::path install_dir;  // the folder they replace
    std::string exe_name;               // the program's file in it, started at the end
    pid_t pid = 0;                      // the process to wait for
    std::string elevate;                // a program the copy runs through ("pkexec"), or empty
    std::filesystem::path leftovers{};  // removed once the copy is over (the extraction folder), or empty
    std::filesystem::path failure_note{};  // where a failed copy is told to the next start, or empty
    std::string version{};                 // the version the note names
};

// The POSIX shell script: waits for `pid` to end, copies (all of it through `elevate`), and
// only after a whole copy starts the program. A copy that fails part way puts back the files it
// replaced and removes those it added, and the note is written instead. Removes the leftovers
// either way, then itself.
std::string install_script_text(const InstallScript& script);

// What a failed copy's note tells.
struct FailedInstall {
    std::string version;          // the version that was not installed
    std::filesystem::path kept{};  // empty: the previous version is whole; else not all of it
                                   // could be put back, and this folder holds the rest
};

// A failed copy's note, which is removed; nothing without a note.
std::optional<FailedInstall> take_failed_install_note(const std::filesystem::path& note);

// Writes the script to `file` and starts it with /bin/sh in a session of its own, so that it
// outlives this process. Throws std::runtime_error.
void launch_install_script(const InstallScript& script, const std::filesystem::path& file);

}  // namespace lumorel
