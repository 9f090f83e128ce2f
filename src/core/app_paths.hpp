// Where read-only assets, writable data and logs live.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumorel {

namespace fs = std::filesystem;

// Records the launched executable's name (argv[0]); called once by main.
void set_launch_argv0(const std::string& argv0);

// Test hook: pins the install folder.
void set_install_dir_override(const fs::path& dir);

// A native build always runs as the packaged executable.
bool is_frozen();

// The folder of the launched executable, links resolved.
fs::path outer_exe_dir();

// The running process image (/proc/self/exe).
fs::path running_exe_path();

// The launched executable, made absolute.
fs::path launched_exe_path();

// This user's own folder (0700) for the files this run plays or hands to other programs
// (decrypted copies, recordings): "lumorel" in the user's runtime folder (XDG_RUNTIME_DIR),
// else "lumorel-<uid>" in the temporary folder. Made when missing; throws std::runtime_error
// when it cannot be made or is not this user's private folder (a link, another owner).
fs::path private_files_dir();
// Another name for the folder (a named instance beside the user's own one).
void set_private_files_name(const std::string& name);
// Test hook: pins the folder.
void set_private_files_dir_override(const fs::path& dir);
// Removes what earlier runs left in the folder; called once at start. Never throws.
void clear_private_files();
// A new empty file in the folder, 0600, with a random name ending in `extension` (a dot and
// up to 10 letters or digits; anything else gives no extension). Throws std::runtime_error.
fs::path new_private_file(std::string_view extension);

namespace detail {
inline void join_parts(fs::path&) {}
template <typename First, typename... Rest>
void join_parts(fs::path& p, First&& first, Rest&&... rest) {
    p /= fs::path(std::forward<First>(first));
    join_parts(p, std::forward<Rest>(rest)...);
}
}  // namespace detail

// None of these creates a folder or checks that the path exists.
template <typename... Parts>
fs::path resource_path(Parts&&... parts) {
    fs::path p = outer_exe_dir();
    detail::join_parts(p, std::forward<Parts>(parts)...);
    return p;
}

template <typename... Parts>
fs::path data_path(Parts&&... parts) {
    fs::path p = outer_exe_dir() / "data";
    detail::join_parts(p, std::forward<Parts>(parts)...);
    return p;
}

template <typename... Parts>
fs::path log_path(Parts&&... parts) {
    fs::path p = outer_exe_dir() / "logs";
    detail::join_parts(p, std::forward<Parts>(parts)...);
    return p;
}

}  // namespace lumorel
