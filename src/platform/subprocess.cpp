#include "platform/subprocess.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lumorel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCaptured = 1 << 20;

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

void append_capped(std::string& out, const char* data, std::size_t n) {
    out.append(data, n);
    if (out.size() > kMaxCaptured) out.erase(0, out.size() - kMaxCaptured);
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [k, v] : set)
            if (k == name) replaced = true;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    return env;
}

std::optional<std::string> environment_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

fs::path find_program(const std::string& name, const std::vector<std::string>& env) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return name;
    std::string path;
    if (auto p = environment_value(env, "PATH")) {
        path = *p;
    } else if (const char* own = std::getenv("PATH")) {
        path = own;
    }
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find(':', pos);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(pos, end - pos);
        if (dir.empty()) dir = ".";
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            std::error_code ec;
            if (!fs::is_directory(candidate, ec)) return candidate;
        }
        pos = end + 1;
    }
    return {};
}

std::shared_ptr<Subprocess> Subprocess::spawn(const SubprocessOptions& options) {
    if (options.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program given");
    fs::path program = find_program(options.argv[0], options.env);
    if (program.empty())
        throw std::system_error(ENOENT, std::generic_category(), "program not found: " + options.argv[0]);

    int err_pipe[2] = {-1, -1};
    if (options.stderr_mode == SubprocessOptions::Output::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");

    SpawnResources res;
    try {
        check(posix_spawn_file_actions_addopen(&res.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0), "stdin");
        auto route = [&](SubprocessOptions::Output mode, int fd, int target) {
            switch (mode) {
                case SubprocessOptions::Output::Null:
                    check(posix_spawn_file_actions_addopen(&res.actions, target, "/dev/null", O_WRONLY, 0), "null");
                    break;
                case SubprocessOptions::Output::Fd:
                    check(posix_spawn_file_actions_adddup2(&res.actions, fd, target), "dup2");
                    break;
                case SubprocessOptions::Output::Pipe:
                    check(posix_spawn_file_actions_adddup2(&res.actions, err_pipe[1], target), "dup2");
                    break;
            }
        };
        route(options.stdout_mode, options.stdout_fd, STDOUT_FILENO);
        route(options.stderr_mode, options.stderr_fd, STDERR_FILENO);
        // Nothing else of ours reaches the child.
        check(posix_spawn_file_actions_addclosefrom_np(&res.actions, 3), "closefrom");
        if (!options.cwd.empty())
            check(posix_spawn_file_actions_addchdir_np(&res.actions, options.cwd.c_str()), "chdir");

        sigset_t empty, defaults;
        sigemptyset(&empty);
        sigfillset(&defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        check(posix_spawnattr_setsigmask(&res.attr, &empty), "sigmask");
        check(posix_spawnattr_setsigdefault(&res.attr, &defaults), "sigdefault");
        check(posix_spawnattr_setpgroup(&res.attr, 0), "pgroup");
        check(posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF),
              "flags");

        std::vector<std::string> args = options.argv;
        args[0] = program.string();
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = options.env;
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_t pid = -1;
        int rc = posix_spawn(&pid, args[0].c_str(), &res.actions, &res.attr, argv.data(), envp.data());
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + options.argv[0]);
        if (err_pipe[1] >= 0) ::close(err_pipe[1]);
        return std::shared_ptr<Subprocess>(new Subprocess(pid, err_pipe[0]));
    } catch (...) {
        if (err_pipe[0] >= 0) ::close(err_pipe[0]);
        if (err_pipe[1] >= 0) ::close(err_pipe[1]);
        throw;
    }
}

Subprocess::~Subprocess() {
    bool reaped;
    {
        std::lock_guard lock(mutex_);
        reaped = reaped_;
    }
    if (!reaped) {
        terminate_tree(std::chrono::milliseconds(1000));
        reap();
    }
    if (stderr_pipe_ >= 0) ::close(stderr_pipe_);
}

bool Subprocess::exited_nowait(bool block) {
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return true;
    }
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    for (;;) {
        int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
        if (rc == 0) return info.si_pid == pid_;
        if (errno == EINTR) continue;
        // ECHILD: reaped meanwhile by another waiter.
        return true;
    }
}

int Subprocess::reap() {
    std::lock_guard lock(mutex_);
    if (reaped_) return exit_code_;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    reaped_ = true;
    if (rc == pid_) {
        if (WIFEXITED(status))
            exit_code_ = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            exit_code_ = 128 + WTERMSIG(status);
    }
    return exit_code_;
}

bool Subprocess::running() { return !exited_nowait(false); }

int Subprocess::wait(std::string* stderr_text) {
    if (stderr_pipe_ >= 0) {
        char buffer[8192];
        bool open = true;
        while (open) {
            pollfd pfd{stderr_pipe_, POLLIN, 0};
            int rc = ::poll(&pfd, 1, 100);
            if (rc > 0) {
                ssize_t n = ::read(stderr_pipe_, buffer, sizeof buffer);
                if (n > 0) {
                    if (stderr_text) append_capped(*stderr_text, buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    open = false;
                }
            } else if (rc < 0 && errno != EINTR) {
                open = false;
            }
            // A descendant may keep the pipe open after the process itself has ended.
            if (open && exited_nowait(false)) {
                ::fcntl(stderr_pipe_, F_SETFL, ::fcntl(stderr_pipe_, F_GETFL) | O_NONBLOCK);
                ssize_t n;
                while ((n = ::read(stderr_pipe_, buffer, sizeof buffer)) > 0)
                    if (stderr_text) append_capped(*stderr_text, buffer, static_cast<std::size_t>(n));
                open = false;
            }
        }
        ::close(stderr_pipe_);
        stderr_pipe_ = -1;
    }
    exited_nowait(true);
    return reap();
}

std::optional<int> Subprocess::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_nowait(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return reap();
}

void Subprocess::signal_group(int sig) {
    // The unreaped leader keeps the group id from being reused.
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    if (::kill(-pid_, sig) != 0 && sig == SIGTERM) ::kill(-pid_, SIGKILL);
}

void Subprocess::terminate_tree(std::chrono::milliseconds grace) {
    signal_group(SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!exited_nowait(false) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Whatever is left of the group, the leader included.
    signal_group(SIGKILL);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!exited_nowait(false) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace lumorel
