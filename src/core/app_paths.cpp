#include "core/app_paths.hpp"

#include <mutex>
#include <system_error>

namespace lumorel {

namespace {
std::mutex g_mutex;
std::string g_argv0;
fs::path g_override;
}  // namespace

void set_launch_argv0(const std::string& argv0) {
    std::lock_guard lock(g_mutex);
    g_argv0 = argv0;
}

void set_install_dir_override(const fs::path& dir) {
    std::lock_guard lock(g_mutex);
    g_override = dir;
}

bool is_frozen() { return true; }

fs::path running_exe_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec) / "lumorel";
    return p;
}

fs::path launched_exe_path() {
    std::string argv0;
    {
        std::lock_guard lock(g_mutex);
        argv0 = g_argv0;
    }
    // A bare name was found on the search path: only the process image tells where.
    if (argv0.empty() || argv0.find('/') == std::string::npos) return running_exe_path();
    std::error_code ec;
    fs::path p = fs::absolute(argv0, ec);
    if (ec) return running_exe_path();
    return p.lexically_normal();
}

fs::path outer_exe_dir() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_override.empty()) return g_override;
    }
    // A link to the program (as one on the search path) stands for the program's own folder.
    fs::path launched = launched_exe_path();
    std::error_code ec;
    fs::path real = fs::canonical(launched, ec);
    return (ec ? launched : real).parent_path();
}

}  // namespace lumorel
