/*
 * Runs one Socket.IO connection over WebSocket on a private I/O thread. Connection state is
 * touched on that thread alone and needs no lock; public calls post work to it, and handlers,
 * settings and outgoing frames are shared under a mutex. An attempt goes through name lookup, TCP,
 * the WebSocket handshake, the Engine.IO open packet and the namespace join, and a failure on the
 * way ends in fail_attempt. A joined connection that breaks ends in lost, which tells the user's
 * handler and plans a reconnect. Callbacks hold their own connection and compare it with the
 * current one, since one may arrive after its connection was given up.
 */
#include "net/socketio/client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "net/socketio/packet.hpp"

namespace lumorel::socketio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

// The most one received message may hold, 104857600 bytes. Beast fails the read of a longer one,
// and that ends the connection.
constexpr std::size_t kMaxMessage = 100 * 1024 * 1024;
// How long a graceful close may take before the socket is closed without the peer's answer.
constexpr auto kCloseGrace = std::chrono::seconds(1);
const std::string kNamespaceFailed = "One or more namespaces failed to connect";

// The I/O threads of clients destroyed from their own handlers. Each ends right after that
// handler; it is joined when a client starts or ends later, or when the process ends.
class EndingThreads {
public:
    using Done = std::shared_ptr<std::atomic<bool>>;
    // Waits even for threads whose flag is not set yet, since destroying a joinable std::thread
    // would terminate the process.
    ~EndingThreads() {
        std::lock_guard lock(mutex_);
        for (auto& [thread, done] : threads_) thread.join();
    }
    // Called on the very thread it takes over, so it can only store it: a join here would wait for
    // itself.
    void adopt(std::thread thread, Done done) {
        std::lock_guard lock(mutex_);
        reap_locked();
        threads_.emplace_back(std::move(thread), std::move(done));
    }
    void reap() {
        std::lock_guard lock(mutex_);
        reap_locked();
    }

private:
    void reap_locked() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            // The flag is set as the thread's last step, so this join returns almost at once. A
            // thread still busy in a handler stays for a later pass, and the lock is not held
            // while user code runs.
            if (it->second->load()) {
                it->first.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex mutex_;
    std::list<std::pair<std::thread, Done>> threads_;
};

EndingThreads& ending_threads() {
    static EndingThreads threads;
    return threads;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, hence the unsigned char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// False for text with CR, LF or NUL, which could end a header line early. The explicit length 3
// keeps the NUL in the set; the literal alone would stop at it.
bool safe_header_text(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

// Doubles the delay with each attempt, spreads it at random and caps it. With delay 1000 ms,
// maximum 5000 ms and randomization 0.5, attempt 3 starts from 4000 ms; random01 of 0.25 gives the
// factor 0.75 and so 3000 ms, while 1.0 gives 6000 ms, cut to 5000 ms.
std::chrono::milliseconds reconnect_delay(const ReconnectSettings& settings, int attempt, double random01) {
    double base = static_cast<double>(settings.delay.count());
    double max = static_cast<double>(settings.delay_max.count());
    // The exponent stays between 0 and 63, so attempt 0 counts as the first and a long outage
    // cannot drive the power to infinity.
    double ms = base * std::pow(2.0, std::clamp(attempt, 1, 64) - 1);
    double share = std::clamp(settings.randomization, 0.0, 1.0);
    ms *= 1.0 + share * (2.0 * std::clamp(random01, 0.0, 1.0) - 1.0);
    // The cap comes after the random share, so the spread cannot exceed the maximum. A negative
    // maximum counts as 0.
    ms = std::clamp(ms, 0.0, std::max(max, 0.0));
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

ServerAddress parse_server_address(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) throw std::invalid_argument("Invalid server address: " + url);
    std::string scheme = lower(url.substr(0, scheme_end));
    // Both schemes mean plain TCP here; the stream below has no TLS layer.
    if (scheme != "ws" && scheme != "http")
        throw std::invalid_argument("Unsupported server address scheme: " + scheme);
    std::string rest = url.substr(scheme_end + 3);
    ServerAddress out;
    // The query is cut off first, so that a slash inside it is not taken for the start of the
    // path.
    auto q = rest.find('?');
    if (q != std::string::npos) {
        out.query = rest.substr(q + 1);
        rest.resize(q);
    }
    auto slash = rest.find('/');
    std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    // User information before the host is refused rather than passed on as part of the name.
    if (authority.find('@') != std::string::npos) throw std::invalid_argument("Invalid server address: " + url);
    std::string port;
    // An IPv6 address stands in brackets, because its own colons could not be told from the one
    // before the port.
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) throw std::invalid_argument("Invalid server address: " + url);
        out.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') throw std::invalid_argument("Invalid server address: " + url);
            port = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (out.host.empty()) throw std::invalid_argument("Invalid server address: " + url);
    if (port.empty()) port = "80";
    // The length and digit checks come before stoi, which therefore can neither throw nor
    // overflow. An empty port, as in "host:", has become 80 by now.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(port) < 1 || std::stoi(port) > 65535)
        throw std::invalid_argument("Invalid server port: " + port);
    out.port = port;
    // The query goes into the request line as it is, where a space would end the target early.
    if (!safe_header_text(out.query) || out.query.find_first_of(" #") != std::string::npos)
        throw std::invalid_argument("Invalid server address: " + url);
    return out;
}

namespace {

// The order counts: close_gracefully compares with `<` to tell whether a WebSocket exists that can
// be closed properly.
enum class Stage { Resolving, Connecting, Handshaking, Opening, Joining, Joined, Closed };

// One attempt and the connection it may become. Pending callbacks share ownership, so it outlives
// its replacement until the last of them has run. It is not reused: a reconnect makes a new one.
struct Connection {
    explicit Connection(asio::io_context& ioc)
        : resolver(ioc), ws(ioc), deadline(ioc), ping_timer(ioc), close_timer(ioc) {}

    tcp::resolver resolver;
    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer deadline;
    asio::steady_timer ping_timer;
    asio::steady_timer close_timer;
    http::response<http::string_body> response;
    beast::flat_buffer buffer;
    // Frames waiting to be written. The front one stays here until its write has ended, because
    // the write uses its memory.
    std::deque<std::string> out;
    // Beast allows one write at a time; this flag also blocks further writes once the close frame
    // is under way.
    bool writing = false;
    bool closing = false;  // a graceful close waits for the queue to drain
    Stage stage = Stage::Resolving;
    OpenInfo open;
    std::chrono::steady_clock::time_point last_received;
    // Run once by close_now; through them a thread blocked in run_sync learns that the socket is
    // closed.
    std::vector<std::function<void()>> closed_waiters;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace

// The client's state, shared by the client object and the I/O thread. Methods below run on the I/O
// thread unless they take the mutex for a caller or post the work themselves.
struct SocketIoClient::Impl : std::enable_shared_from_this<SocketIoClient::Impl> {
    // Declared first and so destroyed last: the timers and connections below refer to it.
    asio::io_context ioc;
    // Keeps run() from returning while no connection exists; the destructor lets go of it.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
    std::thread::id io_thread_id;

    mutable std::mutex mutex;  // handlers, settings, outgoing frames
    std::map<std::string, EventHandler> handlers;
    ConnectHandler connect_handler;
    DisconnectHandler disconnect_handler;
    ReconnectSettings settings;
    std::deque<std::string> outgoing;
    bool flush_posted = false;
    // A copy of the namespace for emit, which may run on other threads and must not read `target`.
    std::string emit_nsp = "/";

    // Atomic, so that emit and connected can read it from other threads without the mutex.
    std::atomic<bool> joined{false};

    // I/O thread only.
    struct Target {
        ServerAddress address;
        std::string host_header;
        std::string request_target;
        std::map<std::string, std::string> headers;
        std::string nsp = "/";
        std::chrono::milliseconds timeout{5000};
    } target;
    ConnectionPtr conn;
    bool wanted = false;  // connect() was called and neither disconnect() nor a server kick that ends the link followed
    int attempt = 0;
    // Set only while a connect() call waits. Its presence tells a first attempt, whose failure
    // goes to the caller, from a reconnect, whose failure is retried.
    std::optional<std::promise<void>> connect_promise;
    asio::steady_timer reconnect_timer{ioc};
    std::mt19937_64 rng{std::random_device{}()};

    // Set once the thread has let go of the state and is about to end.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);

    // The thread keeps the state alive, so a client destroyed from its own handler can let go of it.
    void start() {
        thread = std::thread([self = shared_from_this(), ended = done]() mutable {
            self->ioc.run();
            // This may destroy the whole state, so the flag lives in a shared object of its own
            // and is set afterwards.
            self.reset();
            ended->store(true);
        });
        io_thread_id = thread.get_id();
    }

    bool on_io_thread() const { return std::this_thread::get_id() == io_thread_id; }

    ReconnectSettings current_settings() const {
        std::lock_guard lock(mutex);
        return settings;
    }

    // Runs `fn` on the I/O thread and waits, or runs it at once when already there.
    void run_sync(const std::function<void(std::function<void()>)>& fn) {
        // Waiting here would block the thread that has to do the work, so a call from a handler
        // returns before the socket is closed.
        if (on_io_thread()) {
            fn([] {});
            return;
        }
        std::promise<void> done;
        auto future = done.get_future();
        // The references stay valid because the caller waits below. `fn` must call its argument
        // exactly once: without the call the caller hangs, and a second set_value would throw.
        asio::post(ioc, [&] { fn([&done] { done.set_value(); }); });
        future.wait();
    }

    // ---- handlers

    void call_connect() {
        ConnectHandler h;
        {
            // The handler is copied and the lock released before the call, so it may itself
            // register handlers or emit; the mutex is not recursive. The copy also survives being
            // replaced during the call.
            std::lock_guard lock(mutex);
            h = connect_handler;
        }
        if (!h) return;
        // An exception that left the handler would leave run() as well and terminate the process
        // from the I/O thread.
        try {
            h();
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("Socket.IO connect handler failed: ") + e.what());
        } catch (...) {
            LOG_ERROR("Socket.IO connect handler failed");
        }
    }

    void call_disconnect(const std::string& reason) {
        DisconnectHandler h;
        {
            std::lock_guard lock(mutex);
            h = disconnect_handler;
        }
        if (!h) return;
        try {
            h(reason);
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("Socket.IO disconnect handler failed: ") + e.what());
        } catch (...) {
            LOG_ERROR("Socket.IO disconnect handler failed");
        }
    }

    // Calls the handler registered for the event, if there is one. ["n"] passes null, ["n", a]
    // passes a, and ["n", a, b] passes [a, b]. The arguments are moved out of `array`, which must
    // not be empty.
    void dispatch_event(nlohmann::json& array) {
        if (!array.front().is_string()) return;
        std::string name = array.front().get<std::string>();
        EventHandler h;
        {
            std::lock_guard lock(mutex);
            auto it = handlers.find(name);
            if (it == handlers.end()) return;
            h = it->second;
        }
        nlohmann::json arg;
        if (array.size() == 2) {
            arg = std::move(array[1]);
        } else if (array.size() > 2) {
            arg = nlohmann::json::array();
            for (std::size_t i = 1; i < array.size(); ++i) arg.push_back(std::move(array[i]));
        }
        try {
            h(arg);
        } catch (const std::exception& e) {
            LOG_ERROR("Socket.IO handler of " + name + " failed: " + e.what());
        } catch (...) {
            LOG_ERROR("Socket.IO handler of " + name + " failed");
        }
    }

    // ---- connection attempts

    void start_attempt() {
        auto c = std::make_shared<Connection>(ioc);
        conn = c;
        // One deadline covers the whole attempt, from the name lookup to the server's answer to
        // the join.
        c->deadline.expires_after(target.timeout);
        c->deadline.async_wait([this, c](error_code ec) {
            // A cancelled timer may already have its expiry queued with no error, so the stage is
            // checked as well.
            if (ec || c != conn || c->stage == Stage::Joined) return;
            if (c->stage == Stage::Joining)
                fail_attempt(c, kNamespaceFailed + ": no answer from the server");
            else
                fail_attempt(c, "Connection timed out");
        });
        c->resolver.async_resolve(
            target.address.host, target.address.port, [this, c](error_code ec, tcp::resolver::results_type results) {
                if (c != conn) return;
                if (ec) return fail_attempt(c, "Cannot resolve " + target.address.host + ": " + ec.message());
                c->stage = Stage::Connecting;
                beast::get_lowest_layer(c->ws).async_connect(
                    results, [this, c](error_code ec, const tcp::endpoint&) { on_tcp_connected(c, ec); });
            });
    }

    // Prepares the WebSocket once TCP is up and starts the handshake. The size limit and the
    // headers have to be set before it.
    void on_tcp_connected(const ConnectionPtr& c, error_code ec) {
        if (c != conn) return;
        if (ec)
            return fail_attempt(c, "Cannot connect to " + target.host_header + ": " + ec.message());
        c->stage = Stage::Handshaking;
        // Small frames go out without waiting for more data. The error code is not looked at, as
        // the connection works without the option.
        beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true), ec);
        c->ws.read_message_max(kMaxMessage);
        auto headers = target.headers;
        c->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            // Set before the caller's headers, so these can replace it.
            req.set(http::field::user_agent, "lumorel");
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        c->ws.async_handshake(c->response, target.host_header, target.request_target, [this, c](error_code ec) {
            if (c != conn) return;
            if (ec) {
                unsigned status = c->response.result_int();
                // A server that refuses the upgrade answers with an ordinary HTTP status, which
                // tells the caller more than the WebSocket error.
                if (status != 0 && status != 101)
                    return fail_attempt(c, "Unexpected response from the server: " + std::to_string(status) + " " +
                                               std::string(c->response.reason()));
                return fail_attempt(c, "WebSocket handshake failed: " + ec.message());
            }
            c->stage = Stage::Opening;
            // Gives watch_pings a starting point before the first packet has come.
            c->last_received = std::chrono::steady_clock::now();
            read_next(c);
        });
    }

    // The connection goes first, so that no callback of it acts any more. In a connect() call the
    // caller gets the message and no retry follows; otherwise the next try is planned.
    void fail_attempt(const ConnectionPtr& c, const std::string& message) {
        close_now(c);
        if (connect_promise) {
            wanted = false;
            connect_promise->set_exception(std::make_exception_ptr(std::runtime_error(message)));
            connect_promise.reset();
            return;
        }
        LOG_LIBRARY(Warning, "Socket.IO reconnection failed: " + message);
        schedule_reconnect();
    }

    void schedule_reconnect() {
        auto s = current_settings();
        if (!wanted || !s.enabled) return;
        ++attempt;
        // With a limit of 3, attempts 1 to 3 run and the fourth call gives up. A limit of 0 or
        // less means no limit. The count returns to 0 once a join succeeds.
        if (s.attempts > 0 && attempt > s.attempts) {
            LOG_LIBRARY(Error, "Socket.IO gave up reconnecting after " + std::to_string(s.attempts) + " attempts");
            wanted = false;
            return;
        }
        auto delay = reconnect_delay(s, attempt, std::uniform_real_distribution<double>(0.0, 1.0)(rng));
        reconnect_timer.expires_after(delay);
        reconnect_timer.async_wait([this](error_code ec) {
            // Checked again at expiry, since a disconnect or a new connect may have come while the
            // timer ran.
            if (ec || !wanted || conn) return;
            start_attempt();
        });
    }

    // ---- reading

    void read_next(const ConnectionPtr& c) {
        c->ws.async_read(c->buffer, [this, c](error_code ec, std::size_t) { on_read(c, ec); });
    }

    void on_read(const ConnectionPtr& c, error_code ec) {
        if (c != conn || c->stage == Stage::Closed) return;
        if (ec) {
            // These errors mean that the other side ended the connection; the rest is reported as
            // a transport error.
            bool closed = ec == websocket::error::closed || ec == asio::error::eof ||
                          ec == asio::error::connection_reset || ec == asio::error::connection_aborted;
            return lost(c, closed ? "transport close" : "transport error");
        }
        c->last_received = std::chrono::steady_clock::now();
        if (c->ws.got_text()) {
            // Copied out before the buffer is emptied, as the packets parsed below view this text.
            std::string text = beast::buffers_to_string(c->buffer.data());
            c->buffer.consume(c->buffer.size());
            // One huge message would otherwise keep its memory for as long as the connection
            // lasts.
            if (c->buffer.capacity() > 1024 * 1024) c->buffer.shrink_to_fit();
            handle_engine(c, text);
        } else {
            // Binary attachments are not used by the server's events.
            c->buffer.consume(c->buffer.size());
        }
        // A handler may have disconnected or destroyed the client meanwhile; reading goes on only
        // for the connection still in use.
        if (c == conn && c->stage != Stage::Closed) read_next(c);
    }

    // Handles the outer Engine.IO layer: the open packet, pings and closing. Messages go on to
    // handle_socket, but only after the open packet has been accepted. A malformed packet is
    // logged and the connection kept.
    void handle_engine(const ConnectionPtr& c, std::string_view text) {
        auto packet = parse_engine_packet(text);
        if (!packet) {
            LOG_LIBRARY(Error, "Socket.IO ignored a malformed Engine.IO packet");
            return;
        }
        switch (packet->type) {
            case EngineType::Open: {
                // A second open packet is ignored; it must not restart the join.
                if (c->stage != Stage::Opening) return;
                auto info = parse_open_payload(packet->data);
                if (!info) return fail_attempt(c, "Unexpected open packet from the server");
                c->open = *info;
                c->stage = Stage::Joining;
                watch_pings(c);
                send(c, encode_connect_frame(target.nsp));
                return;
            }
            case EngineType::Close:
                return lost(c, "transport close");
            case EngineType::Ping:
                // The pong returns the data of the ping.
                send(c, encode_engine_packet(EngineType::Pong, packet->data));
                return;
            case EngineType::Message:
                if (c->stage == Stage::Joining || c->stage == Stage::Joined) handle_socket(c, packet->data);
                return;
            case EngineType::Pong:
            case EngineType::Upgrade:
            case EngineType::Noop:
                return;
        }
    }

    // Handles the Socket.IO layer inside an Engine.IO message. Packets of other namespaces are
    // ignored, and the stage decides whether a packet makes sense now: an event before the join or
    // a second connect has no effect.
    void handle_socket(const ConnectionPtr& c, std::string_view text) {
        auto packet = parse_socket_packet(text);
        if (!packet) {
            LOG_LIBRARY(Error, "Socket.IO dropped a malformed packet");
            return;
        }
        if (packet->nsp != target.nsp) return;
        switch (packet->type) {
            case SocketType::Connect:
                if (c->stage != Stage::Joining) return;
                c->stage = Stage::Joined;
                c->deadline.cancel();
                attempt = 0;
                // Set before the connect handler runs, so that the handler can already emit.
                joined = true;
                {
                    // Taken out before the handler runs: if that calls disconnect(), leave finds
                    // no promise to fail. Moving from an optional leaves it engaged, hence the
                    // reset. On a reconnect there is none, and only the handler is called.
                    auto result = std::move(connect_promise);
                    connect_promise.reset();
                    call_connect();
                    // Fulfilled after the handler, so connect() returns only once the connect
                    // handler has finished.
                    if (result) result->set_value();
                }
                return;
            case SocketType::ConnectError:
                if (c->stage != Stage::Joining) return;
                return fail_attempt(c, kNamespaceFailed + ": " + connect_error_message(*packet));
            case SocketType::Disconnect:
                if (c->stage == Stage::Joining) return fail_attempt(c, kNamespaceFailed + ": left by the server");
                if (c->stage != Stage::Joined) return;
                // Clearing `wanted` makes schedule_reconnect below return at once.
                if (!current_settings().after_server_disconnect) wanted = false;
                joined = false;
                close_gracefully(c);
                // Done before the handler runs, so that it finds the client disconnected while the
                // old socket closes on its own.
                conn.reset();
                call_disconnect("io server disconnect");
                // A handler that called disconnect() has cleared `wanted`, and then no attempt
                // follows.
                if (!conn) schedule_reconnect();
                return;
            case SocketType::Event:
                if (c->stage == Stage::Joined) dispatch_event(packet->data);
                return;
            case SocketType::Ack:
            case SocketType::BinaryEvent:
            case SocketType::BinaryAck:
                return;
        }
    }

    // The server pings every pingInterval; no packet for pingInterval + pingTimeout means it is gone.
    void watch_pings(const ConnectionPtr& c) {
        auto limit = c->open.ping_interval + c->open.ping_timeout;
        // The timer is not moved with each packet; it looks at the time of the last one when it
        // fires. With 25 s and 20 s the limit is 45 s: if a packet came at 25 s, the expiry at 45
        // s finds 20 s of silence and waits on until 70 s.
        c->ping_timer.expires_at(c->last_received + limit);
        c->ping_timer.async_wait([this, c, limit](error_code ec) {
            if (ec || c != conn || c->stage == Stage::Closed) return;
            if (std::chrono::steady_clock::now() - c->last_received >= limit) return lost(c, "ping timeout");
            watch_pings(c);
        });
    }

    // A connection ended by the server or the network.
    void lost(const ConnectionPtr& c, const std::string& reason) {
        // Before the join this is just a failed attempt, and the disconnect handler is not called
        // for a connection it never heard of.
        if (c->stage != Stage::Joined) return fail_attempt(c, "Connection closed: " + reason);
        LOG_LIBRARY(Warning, "Socket.IO connection lost: " + reason);
        joined = false;
        // Closed before the handler is called, so that nothing of the old connection can interrupt
        // what follows.
        close_now(c);
        call_disconnect(reason);
        if (!conn) schedule_reconnect();
    }

    // ---- writing

    void send(const ConnectionPtr& c, std::string frame) {
        if (c->stage == Stage::Closed || c->closing) return;
        c->out.push_back(std::move(frame));
        if (!c->writing) write_next(c);
    }

    void write_next(const ConnectionPtr& c) {
        c->writing = true;
        c->ws.text(true);
        // The buffer only points at the front string. Appending to a deque does not move its
        // elements, so frames may be queued during the write.
        c->ws.async_write(asio::buffer(c->out.front()), [this, c](error_code ec, std::size_t) {
            c->writing = false;
            if (c->stage == Stage::Closed) return;
            if (ec) {
                // A connection already given up reports nothing; its close timer ends it.
                if (c == conn) lost(c, "transport error");
                return;
            }
            c->out.pop_front();
            if (!c->out.empty())
                write_next(c);
            else if (c->closing)
                finish_close(c);
        });
    }

    // Moves the frames of emit into the connection's queue. Frames that find no joined connection
    // are dropped, not kept for the next one.
    void flush_outgoing() {
        std::deque<std::string> frames;
        {
            std::lock_guard lock(mutex);
            frames.swap(outgoing);
            // Cleared under the same lock as the swap, so a frame queued after it posts a new
            // flush and cannot be left lying.
            flush_posted = false;
        }
        if (!conn || conn->stage != Stage::Joined) return;
        for (auto& f : frames) send(conn, std::move(f));
    }

    // ---- closing

    void close_now(const ConnectionPtr& c) {
        if (c == conn) conn.reset();
        if (c->stage == Stage::Closed) return;
        c->stage = Stage::Closed;
        c->deadline.cancel();
        c->ping_timer.cancel();
        c->close_timer.cancel();
        c->resolver.cancel();
        beast::get_lowest_layer(c->ws).close();
        // Moved out first, so that each waiter runs once even if closing is asked for again.
        auto waiters = std::move(c->closed_waiters);
        for (auto& w : waiters) w();
    }

    // Sends what is queued and a WebSocket close, then ends the connection (at most after a grace time).
    void close_gracefully(const ConnectionPtr& c, std::function<void()> done = {}) {
        if (done) c->closed_waiters.push_back(std::move(done));
        // Already closed: nothing will call the waiters later, so they run now.
        if (c->stage == Stage::Closed) {
            auto waiters = std::move(c->closed_waiters);
            for (auto& w : waiters) w();
            return;
        }
        // Until the handshake is done there is no WebSocket that could send a close frame.
        if (c->stage < Stage::Opening) return close_now(c);
        c->closing = true;
        c->deadline.cancel();
        c->ping_timer.cancel();
        c->close_timer.expires_after(kCloseGrace);
        // Bounds the wait for a peer that neither reads nor answers. close_now cancels this timer
        // when the close ends in time.
        c->close_timer.async_wait([this, c](error_code ec) {
            if (!ec) close_now(c);
        });
        // With a write under way, its callback finishes the close once the queue is empty.
        if (!c->writing) finish_close(c);
    }

    void finish_close(const ConnectionPtr& c) {
        c->writing = true;  // nothing else may write now
        c->ws.async_close(websocket::close_code::normal, [this, c](error_code) { close_now(c); });
    }

    // Leaves the namespace and stops reconnecting; `done` runs once the socket is closed.
    void leave(std::function<void()> done, bool notify = true) {
        wanted = false;
        attempt = 0;
        reconnect_timer.cancel();
        if (connect_promise) {
            connect_promise->set_exception(
                std::make_exception_ptr(std::runtime_error("Connection closed by the client")));
            connect_promise.reset();
        }
        auto c = conn;
        if (!c) return done();
        // Callbacks of the old connection no longer match from here on, while `c` keeps it alive
        // for the close.
        conn.reset();
        bool was_joined = c->stage == Stage::Joined;
        if (was_joined) {
            joined = false;
            // Must come before the graceful close, which refuses new frames.
            send(c, encode_disconnect_frame(target.nsp));
        }
        close_gracefully(c, std::move(done));
        // `done` waits for a later callback when joined, so a disconnect() from another thread
        // returns only after this handler has finished.
        if (was_joined && notify) call_disconnect("io client disconnect");
    }
};

SocketIoClient::SocketIoClient() : impl_(std::make_shared<Impl>()) {
    // Besides joining finished threads, this creates the static list before the client is
    // complete, so a client with static lifetime is destroyed before the list.
    ending_threads().reap();
    impl_->start();
}

SocketIoClient::~SocketIoClient() {
    // No handler runs once this returns; the disconnect handler is not called for the destruction.
    impl_->run_sync([this](std::function<void()> done) { impl_->leave(std::move(done), false); });
    impl_->work.reset();
    // Makes run() return without working through what is still queued; the thread then lets go of
    // its share of the state.
    impl_->ioc.stop();
    if (impl_->on_io_thread()) {
        // Destroyed from its own handler: the thread ends after it.
        ending_threads().adopt(std::move(impl_->thread), impl_->done);
    } else {
        impl_->thread.join();
        ending_threads().reap();
    }
}

// Replaces an earlier handler of the same event. A call already running keeps its own copy.
void SocketIoClient::on(const std::string& event, EventHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[event] = std::move(handler);
}

void SocketIoClient::on_connect(ConnectHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->connect_handler = std::move(handler);
}

void SocketIoClient::on_disconnect(DisconnectHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->disconnect_handler = std::move(handler);
}

// Read each time a reconnect is planned; a delay already running is not changed.
void SocketIoClient::set_reconnection(const ReconnectSettings& settings) {
    std::lock_guard lock(impl_->mutex);
    impl_->settings = settings;
}

ReconnectSettings SocketIoClient::reconnection() const { return impl_->current_settings(); }

// Blocks until the namespace is joined or the attempt has failed, and throws in the latter case.
// Arguments are checked before the current connection is left, so a bad one does not cost it.
void SocketIoClient::connect(const std::string& url, const std::string& path,
                             const std::map<std::string, std::string>& headers, const std::string& nsp,
                             std::chrono::milliseconds timeout) {
    // The wait below would block the thread that has to finish the connection.
    if (impl_->on_io_thread()) throw std::logic_error("SocketIoClient::connect called from a handler");
    Impl::Target target;
    target.address = parse_server_address(url);
    for (const auto& [name, value] : headers) {
        // A space or colon in a name, or a line break in either part, would change how the server
        // splits the headers.
        if (name.empty() || !safe_header_text(name) || !safe_header_text(value) ||
            name.find_first_of(" :") != std::string::npos)
            throw std::invalid_argument("Invalid request header: " + name);
    }
    target.headers = headers;
    bool v6 = target.address.host.find(':') != std::string::npos;
    // An IPv6 host gets its brackets back: "::1" and "80" become "[::1]:80".
    target.host_header = (v6 ? "[" + target.address.host + "]" : target.address.host) + ":" + target.address.port;
    std::string trimmed = path;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(trimmed.begin());
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    // "/socket.io/" gives "/socket.io/?EIO=4&transport=websocket", and an empty path gives
    // "/?EIO=4&transport=websocket". The transport is named at once, so no long-polling request
    // comes first.
    target.request_target = "/" + trimmed + (trimmed.empty() ? "" : "/") + "?EIO=4&transport=websocket";
    if (!target.address.query.empty()) target.request_target += "&" + target.address.query;
    if (!safe_header_text(trimmed) || trimmed.find_first_of(" ?#") != std::string::npos)
        throw std::invalid_argument("Invalid Socket.IO path: " + path);
    target.nsp = nsp.empty() ? "/" : nsp;
    // A comma ends the namespace inside a packet, so it cannot be part of one.
    if (target.nsp.front() != '/' || target.nsp.find(',') != std::string::npos)
        throw std::invalid_argument("Invalid namespace: " + nsp);
    target.timeout = timeout;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->emit_nsp = target.nsp;
    }

    // Leave any current connection first, then start the new one.
    impl_->run_sync([this](std::function<void()> done) { impl_->leave(std::move(done)); });

    std::promise<void> result;
    auto future = result.get_future();
    // `target` and `result` are locals of this call; the references hold because get() below
    // blocks until the promise, moved into the state, is settled.
    asio::post(impl_->ioc, [this, &target, &result] {
        impl_->target = std::move(target);
        impl_->wanted = true;
        impl_->attempt = 0;
        impl_->connect_promise = std::move(result);
        impl_->start_attempt();
    });
    future.get();
}

void SocketIoClient::disconnect() {
    impl_->run_sync([this](std::function<void()> done) { impl_->leave(std::move(done)); });
}

// True means that the frame was queued, not that it was sent: it is lost if the connection ends
// first. May be called from any thread, also from handlers.
bool SocketIoClient::emit(const std::string& event, const nlohmann::json& args) {
    if (!impl_->joined) return false;
    std::string nsp;
    {
        std::lock_guard lock(impl_->mutex);
        nsp = impl_->emit_nsp;
    }
    // Encoded outside the lock, so a large event does not hold up other threads.
    std::string frame = encode_event_frame(nsp, event, args);
    bool post = false;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->outgoing.push_back(std::move(frame));
        // Only the first frame of a batch posts a flush; later ones join the queue it will take,
        // in order.
        post = !impl_->flush_posted;
        impl_->flush_posted = true;
    }
    if (post) asio::post(impl_->ioc, [impl = impl_.get()] { impl->flush_outgoing(); });
    return true;
}

bool SocketIoClient::connected() const { return impl_->joined; }

}  // namespace lumorel::socketio
