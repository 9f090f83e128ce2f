// Starts a Node.js script of tests/peer on a free loopback port and stops it again.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

namespace lumorel::test {

// The secret the peer is started with (as SECRET_KEY) unless a test gives another.
inline constexpr const char* kPeerSecret = "lumorel-test-secret";

class TestPeer {
public:
    // `script` is a file in tests/peer, or an absolute path. The script must print
    // "PEER_PORT=<port>" on its standard output once it listens. peer.js is started with PORT and
    // SECRET_KEY (kPeerSecret) in its environment, a server's start.js as the program starts it,
    // with PORT and AUTHENTICATION_API_KEY (kPeerSecret); `env` may replace or add to these (an
    // empty value removes the variable). Other scripts get "--port <port>".
    explicit TestPeer(std::string script = "peer.js", std::vector<std::string> extra_args = {}, int port = 0,
                      std::map<std::string, std::string> env = {});
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    int port() const { return port_; }
    // The peer's working folder, its own for its lifetime (restarts keep it): where the server
    // keeps its sessions (userDataDir, tokens).
    const std::string& folder() const { return folder_; }
    std::string base_url() const;  // "http://127.0.0.1:<port>"
    bool running() const { return pid_ > 0; }
    // What it printed on its standard output so far (since its last start).
    std::string output() const;

    // Ends the peer (SIGTERM, then SIGKILL) and waits for it.
    void stop();
    // Starts it again on the same port (for reconnection tests).
    void restart();

private:
    void start(int port);

    std::string script_;
    std::vector<std::string> extra_args_;
    std::map<std::string, std::string> env_;
    std::string folder_;
    pid_t pid_ = -1;
    int port_ = 0;
    struct Output;
    std::shared_ptr<Output> output_;
};

}  // namespace lumorel::test
