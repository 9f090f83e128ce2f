// A child process in a process group of its own, so that it can be ended with
// everything it started.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace lumorel {

struct SubprocessOptions {
    enum class Output { Null, Pipe, Fd };

    std::vector<std::string> argv;  // argv[0]: the program, a path or a name found on PATH
    std::filesystem::path cwd;      // empty: the current folder
    std::vector<std::string> env;   // the whole environment, "KEY=VALUE"
    Output stdout_mode = Output::Null;
    Output stderr_mode = Output::Null;
    int stdout_fd = -1;  // for Output::Fd; the caller keeps (and closes) it
    int stderr_fd = -1;
    // The child is sent SIGTERM when this program ends, however it ends (a crash, kill -9),
    // whichever thread started it.
    bool end_with_program = false;
    // The child's file mode creation mask; none: the program's own.
    std::optional<mode_t> umask;
};

class Subprocess {
public:
    // Starts the program; standard input is /dev/null. Throws std::system_error
    // (ENOENT when the program cannot be found).
    static std::shared_ptr<Subprocess> spawn(const SubprocessOptions& options);

    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return pid_; }

    // True until the process has ended.
    bool running();

    // Waits for the end and gives the exit code (128 + signal number when a signal ended it).
    // With a standard error pipe, what it wrote is collected into `stderr_text` (at most the
    // last 1 MiB).
    int wait(std::string* stderr_text = nullptr);

    // Waits at most `timeout`; nullopt when it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    // Asks the whole group to terminate, waits up to `grace` for the process to end, then
    // kills what is left of the group and waits for the process to be gone. Safe from any
    // thread, also while another thread waits.
    void terminate_tree(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

private:
    explicit Subprocess(pid_t pid, int stderr_pipe) : pid_(pid), stderr_pipe_(stderr_pipe) {}
    bool exited_nowait(bool block);
    int reap();
    void signal_group(int sig);

    pid_t pid_;
    int stderr_pipe_;
    std::mutex mutex_;
    bool reaped_ = false;
    int exit_code_ = -1;
};

// The program's own environment as "KEY=VALUE" entries, with `set` entries replacing or
// adding variables.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set);

// The value of `name` in an environment list, or nullopt.
std::optional<std::string> environment_value(const std::vector<std::string>& env, std::string_view name);

// `name` looked up on the PATH of the environment list (or the program's own when empty);
// empty when not found. A name holding "/" is returned unchanged.
std::filesystem::path find_program(const std::string& name, const std::vector<std::string>& env = {});

}  // namespace lumorel
