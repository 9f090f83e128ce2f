#include "platform/desktop_open.hpp"

#include <algorithm>
#include <cctype>

#include "platform/subprocess.hpp"

namespace lumorel::platform {

namespace {

// `xdg-open <argument>` in a session of its own: setsid forks and returns at once, so the
// opener (and the viewer it may wait for) neither holds this program up nor stays its child.
bool run_opener(const std::string& argument) {
    try {
        const auto env = environment_with({});
        const auto setsid = find_program("setsid", env);
        const auto opener = find_program("xdg-open", env);
        if (setsid.empty() || opener.empty()) return false;
        SubprocessOptions options;
        options.argv = {setsid.string(), "-f", opener.string(), argument};
        options.env = env;
        return Subprocess::spawn(options)->wait() == 0;
    } catch (...) {
        return false;
    }
}

bool starts_with_ci(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

bool open_file(const std::filesystem::path& file) {
    if (!file.is_absolute()) return false;
    return run_opener(file.string());
}

bool open_url(const std::string& url) {
    const bool web = (starts_with_ci(url, "http://") && url.size() > 7) || (starts_with_ci(url, "https://") && url.size() > 8);
    if (!web) return false;
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return false;
    return run_opener(url);
}

}  // namespace lumorel::platform
