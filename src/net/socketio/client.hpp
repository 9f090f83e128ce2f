// Socket.IO 5 client over Engine.IO 4's WebSocket transport (ws:// and http:// addresses).
// One namespace per client. Handlers run on the client's own I/O thread; they must not call
// connect() and should hand long work elsewhere (pings wait for them). Handlers may run until
// the destructor returns (it calls no disconnect handler), so destroy the client before
// whatever its handlers use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace lumorel::socketio {

struct ReconnectSettings {
    bool enabled = true;
    std::chrono::milliseconds delay{2000};       // first delay
    std::chrono::milliseconds delay_max{60000};  // longest delay
    double randomization = 0.5;                  // each delay is moved by up to this share
    int attempts = 0;                            // 0: no limit
    // Also after the server left the namespace ("io server disconnect"), which Socket.IO
    // clients otherwise take as the end of the link.
    bool after_server_disconnect = false;
};

// The wait before reconnection attempt `attempt` (1, 2, ...): delay * 2^(attempt-1),
// moved by up to `randomization` of itself (random01 in [0, 1), 0.5 moves nothing),
// and never beyond delay_max.
std::chrono::milliseconds reconnect_delay(const ReconnectSettings& settings, int attempt, double random01);

// The parts of a server address that the client uses.
struct ServerAddress {
    std::string host;  // without brackets for IPv6
    std::string port;
    std::string query;  // the address's own query, without "?"
};
// Reads "ws://host[:port][/...][?query]" (also http://); throws std::invalid_argument for
// anything else, wss:// and https:// included.
ServerAddress parse_server_address(const std::string& url);

class SocketIoClient {
public:
    using EventHandler = std::function<void(const nlohmann::json&)>;
    using ConnectHandler = std::function<void()>;
    using DisconnectHandler = std::function<void(const std::string& reason)>;

    SocketIoClient();
    ~SocketIoClient();
    SocketIoClient(const SocketIoClient&) = delete;
    SocketIoClient& operator=(const SocketIoClient&) = delete;

    // Handlers: set them before connect(). An event handler receives the event's only
    // argument, the array of its arguments when there are several, or null when none.
    void on(const std::string& event, EventHandler handler);
    void on_connect(ConnectHandler handler);
    // Reasons: "transport close", "transport error", "ping timeout", "io server disconnect"
    // (the server left the namespace: no reconnection follows unless the settings ask for
    // one), "io client disconnect".
    void on_disconnect(DisconnectHandler handler);

    void set_reconnection(const ReconnectSettings& settings);
    ReconnectSettings reconnection() const;

    // Opens the WebSocket at `url` + "/" + `path` + "/?EIO=4&transport=websocket" with the
    // given request headers and joins `nsp`. Blocks until the namespace is joined (after the
    // connect handler ran) or throws std::runtime_error. A refused namespace and a namespace
    // that does not answer in time give "One or more namespaces failed to connect: <reason>"
    // (a missing namespace's reason is "Invalid namespace"). A connected client is
    // disconnected first. From here on a lost connection is reopened by itself.
    void connect(const std::string& url, const std::string& path = "socket.io",
                 const std::map<std::string, std::string>& headers = {}, const std::string& nsp = "/",
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Leaves the namespace, closes the connection and stops reconnecting. The disconnect
    // handler runs when the namespace was joined. Waits for that unless called from a handler.
    void disconnect();

    // Sends an event from any thread; false when the namespace is not joined now.
    // An array `args` gives the arguments one by one; any other value is the only argument.
    bool emit(const std::string& event, const nlohmann::json& args = nlohmann::json::array());

    bool connected() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace lumorel::socketio
