// Starts a Node.js script of tests/peer on a free loopback port and stops it again.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace lumorel::test {

class TestPeer {
public:
    // `script` is a file in tests/peer. The script must print "PEER_PORT=<port>" on its
    // standard output once it listens (it is started with "--port 0" unless a port is given).
    explicit TestPeer(std::string script = "peer.js", std::vector<std::string> extra_args = {}, int port = 0);
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:<port>"
    bool running() const { return pid_ > 0; }

    // Ends the peer (SIGTERM, then SIGKILL) and waits for it.
    void stop();
    // Starts it again on the same port (for reconnection tests).
    void restart();

private:
    void start(int port);

    std::string script_;
    std::vector<std::string> extra_args_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace lumorel::test
