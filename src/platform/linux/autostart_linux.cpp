// Autostart through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/lumorel.desktop.
#include "platform/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include "core/app_paths.hpp"
#include "platform/linux/desktop_entry.hpp"

namespace lumorel {

namespace {

namespace fs = std::filesystem;

// Tries XDG_CONFIG_HOME, then HOME, then the password database, and throws ENOENT when none gives
// a folder. HOME=/home/u alone gives /home/u/.config.
fs::path config_home() {
    // Relative values are invalid under the base directory rules and are ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    // An empty HOME counts as missing; joined with ".config" it would give a path relative to the
    // working directory.
    if (home == nullptr || *home == '\0') {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (home == nullptr || *home == '\0')
        throw std::system_error(ENOENT, std::generic_category(), "no home folder");
    return fs::path(home) / ".config";
}

fs::path entry_path() { return config_home() / "autostart" / "lumorel.desktop"; }

}  // namespace

// The option stays outside the quotes, so it is an argument of its own: "/opt/my app/lumorel"
// --background.
std::string get_autostart_command() {
    return desktop_entry::quote_exec_argument(launched_exe_path().string()) + " --background";
}

// Looks only for the file, not at its contents. The catch covers entry_path(), which throws
// without a home folder.
bool is_autostart_enabled() {
    try {
        std::error_code ec;
        return fs::is_regular_file(entry_path(), ec);
    } catch (...) {
        return false;
    }
}

void enable_autostart() {
    const fs::path path = entry_path();
    fs::create_directories(path.parent_path());

    // Exec needs both layers, quoting first and then string escaping: one backslash in the path
    // becomes two, then four.
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Version=1.0\n"
                             "Name=Lumorel\n"
                             "Exec=" + desktop_entry::escape_string_value(get_autostart_command()) + "\n"
                             "Terminal=false\n";

    // Written beside the entry and renamed over it, so a failed write leaves no half entry.
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), "cannot write " + tmp.string());
        out << text;
        // Closing flushes the buffer, so a full disk shows in the stream state before the rename
        // replaces a good entry.
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw std::system_error(EIO, std::generic_category(), "cannot write " + tmp.string());
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::system_error(ec, "cannot write " + path.string());
    }
}

// An entry that is already absent is no error, and failures are not reported;
// is_autostart_enabled() tells the outcome.
void disable_autostart() {
    try {
        std::error_code ec;
        fs::remove(entry_path(), ec);
    } catch (...) {
    }
}

}  // namespace lumorel
