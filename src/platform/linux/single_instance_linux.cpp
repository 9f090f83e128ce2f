// The instance guard is an abstract UNIX socket bound by the first instance. The
// kernel releases the name when the process ends, so no stale file can block a
// later start. Both sides check that the other end belongs to the same user.
#include "platform/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumorel {

namespace {

constexpr std::string_view kRequest = "activate\n";
constexpr std::string_view kReply = "ok\n";

std::mutex g_mutex;
std::string g_name;
std::function<void()> g_handler;
int g_listen_fd = -1;  // Held until the process ends.

std::string instance_name() {
    std::lock_guard lock(g_mutex);
    if (!g_name.empty()) return g_name;
    return "lumorel-" + std::to_string(getuid()) + "-single-instance";
}

socklen_t make_address(const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t len = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), len);  // sun_path[0] == '\0': abstract
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads one line of at most 64 bytes (without its "\n"); false on EOF, error or overflow.
bool read_line(int fd, std::string& line) {
    line.clear();
    char c;
    while (line.size() < 64) {
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

int connect_to(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr;
    socklen_t len = make_address(name, addr);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void serve_connection(int fd) {
    if (!peer_is_same_user(fd)) return;
    set_timeouts(fd, 2);
    std::string line;
    if (!read_line(fd, line) || line + "\n" != kRequest) return;
    std::function<void()> handler;
    {
        std::lock_guard lock(g_mutex);
        handler = g_handler;
    }
    if (handler) {
        try {
            handler();
        } catch (...) {
        }
    }
    send_all(fd, kReply);
}

// Serves activation requests until a byte arrives on `stop_fd`.
void listen_loop(int listen_fd, int stop_fd) {
    pollfd wait[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        if (poll(wait, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (wait[1].revents) return;
        if (!(wait[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: wait a little instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        serve_connection(fd);
        close(fd);
    }
}

// The listener thread, joined when the process ends.
struct Listener {
    std::thread thread;
    int stop_fds[2] = {-1, -1};

    void start(int listen_fd) {
        if (pipe2(stop_fds, O_CLOEXEC) != 0) return;
        thread = std::thread(listen_loop, listen_fd, stop_fds[0]);
    }
    ~Listener() {
        if (!thread.joinable()) return;
        ssize_t ignored = ::write(stop_fds[1], "x", 1);
        (void)ignored;
        thread.join();
        close(stop_fds[0]);
        close(stop_fds[1]);
    }
} g_listener;

}  // namespace

void set_single_instance_name(std::string name) {
    std::lock_guard lock(g_mutex);
    g_name = std::move(name);
}

void set_activation_handler(std::function<void()> handler) {
    std::lock_guard lock(g_mutex);
    g_handler = std::move(handler);
}

bool acquire_single_instance_mutex() {
    {
        std::lock_guard lock(g_mutex);
        if (g_listen_fd >= 0) return true;
    }
    const std::string name = instance_name();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_un addr;
    socklen_t len = make_address(name, addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int err = errno;
        close(fd);
        if (err != EADDRINUSE) return true;
        // Taken. Another user's process holding our name is no instance of ours.
        int probe = connect_to(name);
        if (probe < 0) return false;
        bool ours = peer_is_same_user(probe);
        close(probe);
        return !ours;
    }
    if (listen(fd, 8) != 0) {
        close(fd);
        return true;
    }
    {
        std::lock_guard lock(g_mutex);
        g_listen_fd = fd;
    }
    g_listener.start(fd);
    return true;
}

void activate_existing_window() {
    int fd = connect_to(instance_name());
    if (fd < 0) return;
    if (peer_is_same_user(fd)) {
        set_timeouts(fd, 2);
        std::string reply;
        if (send_all(fd, kRequest)) read_line(fd, reply);
    }
    close(fd);
}

}  // namespace lumorel
