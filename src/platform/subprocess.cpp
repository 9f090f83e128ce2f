/*
 * Starts programs in process groups of their own and follows them until their exit status is
 * collected. Spawning settles the program path, arguments and environment, then goes through
 * posix_spawn, or through a fork of its own when the child must end with this program or needs its
 * own umask. Both ways give an object that holds the process id and the read end of the standard
 * error pipe. An end is first noticed without collecting it, so the ended process keeps its id and
 * group id reserved; collecting happens in one place, under the mutex that signalling takes too.
 * Waiting and ending the group may therefore run on different threads.
 */
#include "platform/subprocess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_lifetime.hpp"

// POSIX has the program declare this itself; environment_with reads it.
extern char** environ;

namespace lumorel {

namespace fs = std::filesystem;

namespace {

// In bytes, 1,048,576; applied by append_capped to what wait collects.
constexpr std::size_t kMaxCaptured = 1 << 20;

// Destroys both objects on any way out of spawn, also when check throws halfway through the setup.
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

// The posix_spawn functions return the error number instead of setting errno, so the return value
// itself goes into the exception.
void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// Appends first and then cuts the front, so the newest output stays: with 1,048,000 bytes held and
// 8,192 added, the oldest 7,616 go.
void append_capped(std::string& out, const char* data, std::size_t n) {
    out.append(data, n);
    if (out.size() > kMaxCaptured) out.erase(0, out.size() - kMaxCaptured);
}

// What the child of fork_bound needs, made before the fork: it only makes system calls.
struct ForkPlan {
    // These pointers are borrowed from spawn's locals and options, which outlive fork_bound.
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd;  // nullptr: the current folder
    SubprocessOptions::Output out_mode, err_mode;
    int out_fd, err_fd;
    int pipe_write;   // for Output::Pipe
    int report;       // where the child writes errno when it cannot start
    // One past the highest descriptor that the one-by-one closing in run_child looks at.
    int max_fd;
    pid_t parent;
    bool bound;       // ends with the program
    int umask;        // -1: the program's own
};

// errno is read before anything else can change it. _exit skips the exit handlers and stdio
// buffers that the child copied from the parent. The parent learns the reason from the pipe and
// throws, so the status 127 is collected and dropped.
[[noreturn]] void child_fails(const ForkPlan& plan) {
    int err = errno;
    ssize_t written = ::write(plan.report, &err, sizeof err);
    (void)written;
    ::_exit(127);
}

// dup2 leaves its new descriptor without close-on-exec, so the child's output survives the exec
// although the pipe itself was made with O_CLOEXEC.
void route_child_output(const ForkPlan& plan, SubprocessOptions::Output mode, int fd, int target) {
    switch (mode) {
        case SubprocessOptions::Output::Null: {
            int null = ::open("/dev/null", O_WRONLY);
            if (null < 0 || ::dup2(null, target) < 0) child_fails(plan);
            // open gives the lowest free number, which is the target itself when that was closed;
            // closing it then would undo the routing.
            if (null != target) ::close(null);
            break;
        }
        case SubprocessOptions::Output::Fd:
            if (::dup2(fd, target) < 0) child_fails(plan);
            break;
        case SubprocessOptions::Output::Pipe:
            if (::dup2(plan.pipe_write, target) < 0) child_fails(plan);
            break;
    }
}

// The child side of fork_bound, as posix_spawn sets up the others.
[[noreturn]] void run_child(const ForkPlan& plan) {
    // Ignored signals would stay ignored across exec, so each goes back to its default; SIGKILL
    // and SIGSTOP cannot be changed. This comes before unblocking, or a pending signal could still
    // run a copied handler.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Cleared so that a failure below that set no errno can be told apart; ESRCH is then reported,
    // as an error of 0 would say nothing.
    errno = 0;
    if (plan.bound && !platform::end_with_parent(plan.parent)) {
        if (errno == 0) errno = ESRCH;
        child_fails(plan);
    }
    // Makes the child the leader of a new group whose id is its own pid, which is what
    // signal_group addresses. The parent gets the pid only after the exec, so the group exists by
    // then.
    if (::setpgid(0, 0) != 0) child_fails(plan);
    if (plan.umask >= 0) ::umask(static_cast<mode_t>(plan.umask));
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) child_fails(plan);
    if (in != STDIN_FILENO) ::close(in);
    // Standard output is routed first, so a stderr_fd of 1 means the child's new standard output,
    // and a stdout_fd of 2 still means this program's standard error.
    route_child_output(plan, plan.out_mode, plan.out_fd, STDOUT_FILENO);
    route_child_output(plan, plan.err_mode, plan.err_fd, STDERR_FILENO);
    if (plan.cwd && ::chdir(plan.cwd) != 0) child_fails(plan);
    // Nothing else of ours reaches the program (the report pipe closes at exec as well).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Used when close_range or its flag is not supported. The report pipe is spared because a
        // failing execve still has to write to it; its own close-on-exec flag closes it on
        // success.
        for (int fd = 3; fd < plan.max_fd; ++fd)
            if (fd != plan.report) ::close(fd);
    }
    ::execve(plan.program, plan.argv, plan.envp);
    // Reached only when execve failed, since a successful one does not return.
    child_fails(plan);
}

// Forks on the lasting thread, so that the child's end is tied to the program's, not to the
// caller's thread.
pid_t fork_bound(ForkPlan plan) {
    // The child's answer comes through this pipe: a successful exec closes the write end, so the
    // parent reads end of file, while a failed start delivers one int holding errno.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    plan.report = report[1];
    // The limit is capped at 65,536: a limit of 1,024 is taken as it is, while an unlimited,
    // unreadable or larger one gives 65,536.
    rlimit limit{};
    plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 16))
                      : 1 << 16;
    // Taken before the fork; in the child getpid would give the child's own id.
    plan.parent = ::getpid();
    pid_t pid;
    try {
        pid = platform::fork_on_lasting_thread([&plan] {
            // No handler of ours may run in the child before it has reset them.
            sigset_t all, old;
            sigfillset(&all);
            ::pthread_sigmask(SIG_SETMASK, &all, &old);
            pid_t child = ::fork();
            if (child == 0) run_child(plan);
            // Saved before the signal mask is restored, because a pending handler may run at that
            // moment and change errno.
            int err = errno;
            ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
            if (child < 0) throw std::system_error(err, std::generic_category(), "fork");
            return child;
        });
    } catch (...) {
        ::close(report[0]);
        ::close(report[1]);
        throw;
    }
    ::close(report[1]);
    // The parent's own write end had to be closed first, or the read below would never see end of
    // file.
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        // No Subprocess will own this failed child, so it is collected here and leaves no zombie
        // behind.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(err, std::generic_category(), std::string("cannot start ") + plan.program);
    }
    return pid;
}

}  // namespace

// Variables of the same name are left out and the new ones go at the end: HOME=/x and LANG=C with
// LANG set to pt give HOME=/x, LANG=pt. An entry without "=" counts as a name as a whole.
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

// The first match wins. The "=" must follow the name directly, so "PATHS=x" does not answer for
// "PATH"; "PATH=" gives an empty text, not nullopt.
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
    // A PATH in the list counts even when its value is empty; this program's own is read only when
    // the list has none.
    if (auto p = environment_value(env, "PATH")) {
        path = *p;
    } else if (const char* own = std::getenv("PATH")) {
        path = own;
    }
    std::size_t pos = 0;
    // The "<=" lets an empty last part through. "/bin:" is searched as /bin and then the current
    // folder, and a wholly empty path as the current folder alone.
    while (pos <= path.size()) {
        std::size_t end = path.find(':', pos);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(pos, end - pos);
        if (dir.empty()) dir = ".";
        fs::path candidate = fs::path(dir) / name;
        // Folders pass the X_OK test too when they may be searched, hence the second check.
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

    // -1 marks an end that does not exist; the cleanup below and the Subprocess test for it.
    int err_pipe[2] = {-1, -1};
    if (options.stderr_mode == SubprocessOptions::Output::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");

    // The program's arguments and environment as exec takes them.
    std::vector<std::string> args = options.argv;
    args[0] = program.string();
    // The pointers lead into the strings of args and env, so neither list may change from here
    // until the child has started.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = options.env;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // posix_spawn cannot set the child's umask.
    if (options.end_with_program || options.umask) {
        ForkPlan plan{};
        plan.bound = options.end_with_program;
        plan.umask = options.umask ? static_cast<int>(*options.umask) : -1;
        plan.program = args[0].c_str();
        plan.argv = argv.data();
        plan.envp = envp.data();
        plan.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
        plan.out_mode = options.stdout_mode;
        plan.err_mode = options.stderr_mode;
        plan.out_fd = options.stdout_fd;
        plan.err_fd = options.stderr_fd;
        plan.pipe_write = err_pipe[1];
        try {
            pid_t pid = fork_bound(plan);
            // With this copy left open, reading the pipe would not end when the child does. The
            // read end now belongs to the Subprocess.
            if (err_pipe[1] >= 0) ::close(err_pipe[1]);
            return std::shared_ptr<Subprocess>(new Subprocess(pid, err_pipe[0]));
        } catch (...) {
            if (err_pipe[0] >= 0) ::close(err_pipe[0]);
            if (err_pipe[1] >= 0) ::close(err_pipe[1]);
            throw;
        }
    }

    SpawnResources res;
    try {
        // The child carries these actions out in the order they are added: the routing must come
        // before the closing of descriptors from 3 up, which takes its sources away.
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

        // The same clean signal state that run_child sets up: nothing blocked, defaults for all
        // signals that can be changed.
        sigset_t empty, defaults;
        sigemptyset(&empty);
        sigfillset(&defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        check(posix_spawnattr_setsigmask(&res.attr, &empty), "sigmask");
        check(posix_spawnattr_setsigdefault(&res.attr, &defaults), "sigdefault");
        check(posix_spawnattr_setpgroup(&res.attr, 0), "pgroup");
        // The attributes set above take effect only with their flags.
        check(posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF),
              "flags");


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

// The mutex is released before terminate_tree, which locks it again through signal_group. For a
// process still running this can block: up to 1 second of grace, up to 5 seconds after the kill,
// then until it can be collected.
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

// WNOWAIT leaves the ended process uncollected, so its pid stays taken and reap can still fetch
// the status.
bool Subprocess::exited_nowait(bool block) {
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return true;
    }
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    for (;;) {
        int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
        // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid is then still the 0
        // that info was set to.
        if (rc == 0) return info.si_pid == pid_;
        if (errno == EINTR) continue;
        // ECHILD: reaped meanwhile by another waiter.
        return true;
    }
}

// The wait and the change of reaped_ are one step under the mutex, so signal_group cannot signal a
// pid that was just given up. Later callers get the stored code.
int Subprocess::reap() {
    std::lock_guard lock(mutex_);
    if (reaped_) return exit_code_;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    // Set even if waitpid failed, so that nobody tries again; the exit code then stays -1.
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

// The pipe is emptied before the process is waited for, as a child blocked on a full pipe would
// never end. It is read even when no text is wanted.
int Subprocess::wait(std::string* stderr_text) {
    if (stderr_pipe_ >= 0) {
        char buffer[8192];
        bool open = true;
        while (open) {
            // The 100 ms limit gives the exit check below its turn also while nothing is written.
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
                // Now non-blocking, so this takes what the pipe already holds and stops there
                // instead of waiting for a descendant to write or close.
                ssize_t n;
                while ((n = ::read(stderr_pipe_, buffer, sizeof buffer)) > 0)
                    if (stderr_text) append_capped(*stderr_text, buffer, static_cast<std::size_t>(n));
                open = false;
            }
        }
        ::close(stderr_pipe_);
        // A second wait then skips the reading, and the destructor does not close the number
        // again.
        stderr_pipe_ = -1;
    }
    // Blocks without holding the mutex, so that another thread can still signal the group; reap
    // afterwards finds the process ended.
    exited_nowait(true);
    return reap();
}

// The end is checked before the deadline, so a timeout of 0 still reports a process that has
// ended. It does not read the standard error pipe.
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
    // A negative pid addresses the whole group. If SIGTERM cannot be sent, SIGKILL is tried at
    // once.
    if (::kill(-pid_, sig) != 0 && sig == SIGTERM) ::kill(-pid_, SIGKILL);
}

// The exit status is not collected here, so wait or wait_for can still fetch it, and the second
// signal still finds the group's id reserved when the leader ended early.
void Subprocess::terminate_tree(std::chrono::milliseconds grace) {
    signal_group(SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!exited_nowait(false) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Whatever is left of the group, the leader included.
    signal_group(SIGKILL);
    // Bounded, because a process stuck in the kernel may not go even after SIGKILL.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!exited_nowait(false) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace lumorel
