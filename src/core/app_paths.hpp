// Where read-only assets, writable data and logs live.
#pragma once

#include <filesystem>
#include <string>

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
