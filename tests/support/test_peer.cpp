/*
 * Runs a Node.js script as a child process and learns its port from what it prints. start() builds
 * the arguments and environment, forks, reads the pipe until the port line comes, then leaves the
 * pipe to a detached thread and puts the address under the contract watch. stop() ends that watch
 * before it signals the child. restart() is the two in a row with the old port, in the same
 * folder.
 */
#include "test_peer.hpp"

#include "peer_contract.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumorel::test {

// Written by the thread that drains the peer's output, which may outlive the TestPeer.
struct TestPeer::Output {
    std::mutex mutex;
    std::string text;
};

std::string TestPeer::output() const {
    if (!output_) return {};
    std::lock_guard lock(output_->mutex);
    return output_->text;
}

TestPeer::TestPeer(std::string script, std::vector<std::string> extra_args, int port,
                   std::map<std::string, std::string> env)
    : script_(std::move(script)), extra_args_(std::move(extra_args)), env_(std::move(env)) {
    std::string folder = (std::filesystem::temp_directory_path() / "lumorel-peer-XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw std::runtime_error("cannot make the peer's folder");
    folder_ = folder;
    try {
        start(port);
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        throw;
    }
}

TestPeer::~TestPeer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

std::string TestPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestPeer::start(int port) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string path = script_.starts_with("/") ? script_ : std::string(LUMOREL_PEER_DIR) + "/" + script_;
    std::vector<std::string> args = {"node", path};
    std::map<std::string, std::string> env;
    if (script_ == "peer.js") {
        env = {{"PORT", std::to_string(port)}, {"SECRET_KEY", kPeerSecret}};
    } else if (script_.ends_with("/start.js")) {
        env = {{"PORT", std::to_string(port)}, {"AUTHENTICATION_API_KEY", kPeerSecret}};
    } else {
        args.push_back("--port");
        args.push_back(std::to_string(port));
    }
    // Merged after the defaults so that a test's value wins. An empty value stays in the map on
    // purpose: its name keeps the inherited variable out below, and the last loop then leaves it
    // out as well.
    for (const auto& [k, v] : env_) env[k] = v;
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    // The child's environment, made before fork (the child only calls exec).
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env)
        if (!v.empty()) env_text.push_back(k + "=" + v);
    // These arrays point into the strings of env_text and args, so both must be complete by now: a
    // later push_back could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child leads a process group of its own, so that stop() can signal -pid_ and reach
        // the processes the script started too, without hitting the test itself.
        setpgid(0, 0);
        if (chdir(folder_.c_str()) != 0) _exit(126);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execvpe("node", argv.data(), envp.data());
        _exit(127);
    }
    // While the parent kept its write end open, the reads below would never see the end of the
    // output when the peer exits early.
    close(fds[1]);
    pid_ = pid;

    // Wait for the "PEER_PORT=" line.
    std::string buffer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fds[0], POLLIN, 0};
        // The short wait brings the loop back to its deadline even when the peer prints nothing.
        if (poll(&pfd, 1, 100) > 0) {
            char chunk[256];
            ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            auto at = buffer.find("PEER_PORT=");
            // The newline is required because a read may cut the number: "PEER_PORT=41" followed
            // by "873\n" would otherwise give port 41.
            if (at != std::string::npos && buffer.find('\n', at) != std::string::npos) {
                port_ = std::stoi(buffer.substr(at + 10));
                break;
            }
        }
    }
    // Keep draining the pipe so the peer never blocks on a full stdout.
    int rfd = fds[0];
    output_ = std::make_shared<Output>();
    output_->text = buffer;
    // The thread owns the read end and a share of this start's Output. After a restart the old
    // thread still writes to the old Output, so late text does not mix with the new peer's.
    std::thread([rfd, output = output_] {
        char chunk[1024];
        for (ssize_t n; (n = read(rfd, chunk, sizeof chunk)) > 0;) {
            std::lock_guard lock(output->mutex);
            output->text.append(chunk, static_cast<std::size_t>(n));
        }
        close(rfd);
    }).detach();
    if (port_ == 0) {
        stop();
        throw std::runtime_error("test peer did not start: " + path);
    }
    watch_contract(base_url());
}

void TestPeer::stop() {
    if (pid_ <= 0) return;
    expect_contract_kept(base_url());
    unwatch_contract(base_url());
    kill(-pid_, SIGTERM);
    // Fifty rounds of 20 ms give the peer about a second to end by itself before SIGKILL.
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void TestPeer::restart() {
    int port = port_;
    stop();
    // start() takes a zero port_ as "no port line seen", so the old value must be cleared or a
    // failed restart would pass for a good one.
    port_ = 0;
    start(port);
}

}  // namespace lumorel::test
