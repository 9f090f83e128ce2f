/*
 * A non-blocking connect is started and its outcome awaited with poll, which lets the caller's
 * timeout bound the attempt instead of the system's own. Bad input and socket errors give the same
 * false as a closed port.
 */
#include "server/port_probe.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumorel {

bool port_accepts(const std::string& host, int port, std::chrono::milliseconds timeout) {
    // The cast to 16 bits below would wrap: 65616 would probe port 80.
    if (port <= 0 || port > 65535) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // No name lookup takes place, so even "localhost" gives false.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int n;
        do {
            // A signal restarts the wait rather than ending the probe.
            n = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // The socket also becomes writable when the connection is refused, so only SO_ERROR
            // tells success from failure.
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace lumorel
