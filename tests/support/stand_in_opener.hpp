// A stand-in for the desktop's opener (xdg-open): a script that appends each argument it is given,
// one a line, to a log file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace lumorel::test {

// Writes the script as `bin`/xdg-open (the folder made) appending to `log`.
void write_opener_script(const std::filesystem::path& bin, const std::filesystem::path& log);

// The script in a folder of its own, first on this process's PATH while the object lives.
class StandInOpener {
public:
    // `between_polls` runs while opened() waits (a widget test's event pump).
    explicit StandInOpener(std::function<void()> between_polls = {});
    ~StandInOpener();
    StandInOpener(const StandInOpener&) = delete;
    StandInOpener& operator=(const StandInOpener&) = delete;

    // A folder of its own, removed with the object.
    const std::filesystem::path& root() const { return root_; }
    // What the opener was given once it holds `lines` lines (it runs detached), or what it holds
    // after two seconds.
    std::string opened(std::size_t lines = 1) const;

private:
    std::filesystem::path root_, log_;
    std::string saved_path_;
    std::function<void()> between_polls_;
};

}  // namespace lumorel::test
