/*
 * Starts real probe processes that compete for an instance name and checks who reports being
 * first, who hands over and when the name is free again. Each Probe forks, runs the tool with its
 * standard input and output on pipes, and is then driven by reading lines, closing its input and
 * collecting its exit code. Its destructor kills and reaps a process that has not been waited for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kProbe = std::string(LUMOREL_TOOLS_DIR) + "/instance_probe";

// The process id keeps parallel test runs apart, and the tag keeps the tests of one run apart.
std::string unique_name(const char* tag) {
    return "lumorel-test-" + std::to_string(getpid()) + "-" + tag;
}

// A probe process with pipes on its standard input and output.
class Probe {
public:
    explicit Probe(std::vector<std::string> args) {
        int in[2], out[2];
        // With close-on-exec, a probe started later does not inherit this probe's pipe ends. An
        // inherited write end would keep the input open after close_stdin(). The copies dup2 makes
        // below lack the flag and survive execv.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        args.insert(args.begin(), kProbe);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(kProbe.c_str(), argv.data());
            // Reached only when execv fails. _exit skips the exit handlers inherited from the test
            // process, and wait() then reports 127.
            _exit(127);
        }
        // The parent must drop its copy of the output's write end, or read() would never see the
        // end of output.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Probe() {
        close_stdin();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
    }

    // The next output line; no value at end of output or after 20 s without one.
    std::optional<std::string> next_line() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{stdout_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the deadline check above ends
            // the loop.
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[256];
            ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Everything still to come, up to the end of output.
    std::string rest() {
        std::string all;
        while (auto line = next_line()) all += *line + "\n";
        return all;
    }

    void close_stdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }

    // Must come before wait(), which sets pid_ to -1; kill() takes -1 as every process the caller
    // may signal.
    void kill_now() { kill(pid_, SIGKILL); }

    // The exit code, or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        // Once reaped, the id may be reused, so the destructor must not signal it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

TEST(SingleInstance, SecondStartActivatesTheFirstUnlessInBackground) {
    const std::string name = unique_name("handover");
    Probe first({"--name", name});
    ASSERT_EQ(first.next_line(), "first");

    {
        Probe second({"--name", name});
        EXPECT_EQ(second.next_line(), "second");
        EXPECT_EQ(second.wait(), 0);
    }
    // The second start waits for the answer, so the request has been handled by now.
    EXPECT_EQ(first.next_line(), "activated");

    {
        Probe background({"--name", name, "--background"});
        EXPECT_EQ(background.next_line(), "second");
        EXPECT_EQ(background.wait(), 0);
    }

    // End of input is what lets the first probe exit, so rest() and wait() can finish.
    first.close_stdin();
    EXPECT_EQ(first.rest(), "");  // nothing arrived from the background start
    EXPECT_EQ(first.wait(), 0);
}

TEST(SingleInstance, GuardEndsWithTheProcess) {
    const std::string name = unique_name("lifetime");
    {
        Probe first({"--name", name});
        ASSERT_EQ(first.next_line(), "first");
        first.kill_now();
        // Reaping makes sure the killed process is gone before the next one asks for the name.
        first.wait();
    }
    Probe again({"--name", name});
    EXPECT_EQ(again.next_line(), "first");
}

TEST(SingleInstance, NamesDoNotCollide) {
    Probe a({"--name", unique_name("one")});
    Probe b({"--name", unique_name("two")});
    EXPECT_EQ(a.next_line(), "first");
    EXPECT_EQ(b.next_line(), "first");
}

}  // namespace
