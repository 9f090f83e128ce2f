// Runs a program for a test: its own process group, environment additions, exit status.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace lumorel::test {

class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                 std::string output_file = "/dev/null");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code, or -signal when it was killed; nullopt when it is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    void kill_group(int sig);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a shell command and gives its standard output.
std::string run_capture(const std::string& command);

}  // namespace lumorel::test
