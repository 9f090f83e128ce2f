// How many threads this process runs, to tell that an owner has joined its workers.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace lumorel::test {

inline int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Whether the process is back to at most `count` threads within `limit` (a joined thread may
// take a moment to leave the list).
inline bool threads_at_most(int count, std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (thread_count() > count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace lumorel::test
