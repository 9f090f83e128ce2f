/*
 * Puts a logging script named xdg-open first on PATH, so that a test can read what a program asked
 * the desktop to open. The constructor writes the script and changes PATH, opened() polls the log
 * that the script appends to, and the destructor puts PATH back and removes the folder. Only
 * processes that look up xdg-open while the object lives reach the script.
 */
#include "stand_in_opener.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace lumorel::test {

void write_opener_script(const fs::path& bin, const fs::path& log) {
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" << log.string()
                                    << "'; done\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
}

StandInOpener::StandInOpener(std::function<void()> between_polls) : between_polls_(std::move(between_polls)) {
    // The counter tells apart objects of one process, the pid those of different processes:
    // process 4711 gets "lumorel-open-4711-1", then "lumorel-open-4711-2".
    static std::atomic<int> made{0};
    root_ = fs::temp_directory_path() /
            ("lumorel-open-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    log_ = root_ / "opened.txt";
    write_opener_script(root_ / "bin", log_);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + saved_path_).c_str(), 1);
}

StandInOpener::~StandInOpener() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string StandInOpener::opened(std::size_t lines) const {
    std::string s;
    for (int i = 0; i < 100; ++i) {
        // Opened anew each round; a log not yet made reads as empty text, so it counts as zero
        // lines.
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        s = text.str();
        if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= lines) break;
        if (between_polls_) between_polls_();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return s;
}

}  // namespace lumorel::test
