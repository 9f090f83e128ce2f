/*
 * Finds the folder the program was started from and keeps a private per-user folder for its
 * temporary files. Setters store the start name, overrides and folder name under one mutex;
 * lookups copy what they need under it and do their disk work after releasing it. Paths are not
 * cached, so a setter must run before the first lookup that should see its value. The private
 * folder is created or checked again on each request.
 */
#include "core/app_paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumorel {

namespace {
std::mutex g_mutex;
std::string g_argv0;
fs::path g_override;
fs::path g_private_override;
std::string g_private_name = "lumorel";

// Takes a dot and 1 to 10 ASCII letters or digits: ".ogg" passes, while "", "." and ".a/b" do not.
// Since '/' is refused, the suffix cannot lead a file name out of the folder.
bool valid_extension(std::string_view ext) {
    if (ext.size() < 2 || ext.size() > 11 || ext[0] != '.') return false;
    for (char c : ext.substr(1))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Makes `dir` (its parent exists) this user's private folder, or throws.
void make_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
    struct stat st {};
    // lstat examines the entry itself, so a link to a folder shows up as a link and the type test
    // below turns it down.
    if (::lstat(dir.c_str(), &st) != 0)
        throw std::runtime_error("cannot read " + dir.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw std::runtime_error(dir.string() + " is not a folder of this user's");
    // An existing folder of mode 0755 gives 0755 & 077 = 055 and is narrowed to 0700; one already
    // at 0700 is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make " + dir.string() + " private: " + std::strerror(errno));
}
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
        // This block releases the lock before launched_exe_path takes the same non-recursive
        // mutex; still holding it there would deadlock.
        std::lock_guard lock(g_mutex);
        if (!g_override.empty()) return g_override;
    }
    // A link to the program (as one on the search path) stands for the program's own folder.
    fs::path launched = launched_exe_path();
    std::error_code ec;
    fs::path real = fs::canonical(launched, ec);
    return (ec ? launched : real).parent_path();
}

void set_private_files_name(const std::string& name) {
    std::lock_guard lock(g_mutex);
    g_private_name = name;
}

void set_private_files_dir_override(const fs::path& dir) {
    std::lock_guard lock(g_mutex);
    g_private_override = dir;
}

fs::path private_files_dir() {
    fs::path dir;
    std::string name;
    {
        std::lock_guard lock(g_mutex);
        dir = g_private_override;
        name = g_private_name;
    }
    if (dir.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        if (runtime && *runtime == '/' && fs::is_directory(runtime, ec)) {
            dir = fs::path(runtime) / name;
        } else {
            // The temporary folder is shared between users, so the user id goes into the name:
            // user 1000 gets "lumorel-1000" by default.
            dir = fs::temp_directory_path(ec);
            if (ec) dir = "/tmp";
            dir /= name + "-" + std::to_string(::geteuid());
        }
    }
    make_private_dir(dir);
    return dir;
}

void clear_private_files() {
    try {
        const fs::path dir = private_files_dir();
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            // Kept apart from ec, which ends the loop once set, so an entry that cannot be removed
            // does not keep the rest from being tried.
            std::error_code rm;
            fs::remove_all(it->path(), rm);
        }
    } catch (...) {
    }
}

fs::path new_private_file(std::string_view extension) {
    const std::string ext = valid_extension(extension) ? std::string(extension) : std::string();
    std::string name = (private_files_dir() / "file-XXXXXX").string() + ext;
    // mkstemps makes the file 0600.
    const int fd = ::mkstemps(name.data(), static_cast<int>(ext.size()));
    if (fd < 0) throw std::runtime_error("cannot create a file in " + private_files_dir().string() + ": " +
                                         std::strerror(errno));
    ::close(fd);
    return name;
}

}  // namespace lumorel
