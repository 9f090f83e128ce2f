/*
 * Speaks Engine.IO and Socket.IO by plain HTTP requests. connect() opens a session, joins the
 * namespace and starts a thread whose long polls bring packets to handle(), which answers pings,
 * notes the acknowledgement and passes events on. control_mutex_ keeps connect and disconnect
 * apart, mutex_ guards the handlers and event names, and the flags shared with the thread are
 * atomic.
 */
#include "polling_link.hpp"

#include <chrono>
#include <stdexcept>

#include "net/rest_client.hpp"

namespace lumorel::test {

using namespace std::chrono_literals;
using nlohmann::json;

PollingLink::PollingLink(std::string base_url, std::string apikey)
    : base_(std::move(base_url)), apikey_(std::move(apikey)) {}

PollingLink::~PollingLink() { disconnect(); }

void PollingLink::on(const std::string& event, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[event] = std::move(handler);
}

std::vector<std::string> PollingLink::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::string PollingLink::query() const {
    // Without a sid the request opens a new session; with one it belongs to that session.
    std::string q = "/socket.io/?EIO=4&transport=polling";
    if (!sid_.empty()) q += "&sid=" + sid_;
    return q;
}

void PollingLink::post_packet(const std::string& packet) {
    // Called from the polling thread as well as the controlling one, so each call makes its own
    // client.
    RestClient client(base_);
    client.request("POST", query(), packet, {{"apikey", apikey_}, {"Content-Type", "text/plain;charset=UTF-8"}}, 5s,
                   std::string());
}

void PollingLink::connect() {
    std::lock_guard control(control_mutex_);
    ++connect_calls_;
    // Must come before the two resets: it sets stop_ itself and needs the old sid to close the old
    // session.
    end_polling();
    stop_ = false;
    sid_.clear();
    RestClient client(base_);
    auto open = client.request("GET", query(), {}, {{"apikey", apikey_}}, 5s, std::string());
    // The open packet is "0" and then JSON: 0{"sid":"abc"} gives the sid "abc".
    if (open.status != 200 || open.body.empty() || open.body[0] != '0')
        throw std::runtime_error("polling handshake refused: HTTP " + std::to_string(open.status));
    sid_ = json::parse(open.body.substr(1)).value("sid", "");
    // Asks for the default namespace. The sid is set before the thread starts and stays unchanged
    // until it is joined, so the thread reads it without a lock.
    post_packet("40");
    thread_ = std::thread([this] { poll_loop(); });
    // 500 waits of 10 ms make about five seconds; a close from the peer ends them early.
    for (int i = 0; i < 500 && !connected_ && !stop_; ++i) std::this_thread::sleep_for(10ms);
    if (!connected_) {
        end_polling();
        throw std::runtime_error("the namespace was not acknowledged");
    }
}

void PollingLink::disconnect() {
    std::lock_guard control(control_mutex_);
    end_polling();
}

void PollingLink::end_polling() {
    // A loop that ended by itself still leaves a joinable thread, so it is joined here too.
    if (!thread_.joinable()) return;
    stop_ = true;
    try {
        // A poll may be waiting for up to 40 s; the close packet asks the peer to end the session.
        // A peer already gone is no error.
        post_packet("1");
    } catch (const std::exception&) {
    }
    thread_.join();
    // Only after the join, since until then the thread could still set it to true.
    connected_ = false;
}

void PollingLink::poll_loop() {
    RestClient client(base_);
    while (!stop_) {
        HttpResponse reply;
        try {
            reply = client.request("GET", query(), {}, {{"apikey", apikey_}}, Timeout(5s, 40s), std::string());
        } catch (const std::exception&) {
            break;
        }
        if (reply.status != 200) break;
        std::size_t start = 0;
        // One body may carry several packets: "2", the separator and 42["a"] give two. An empty
        // body gives one empty packet, which handle() drops.
        while (start <= reply.body.size()) {
            auto end = reply.body.find('\x1e', start);
            if (end == std::string::npos) end = reply.body.size();
            handle(reply.body.substr(start, end - start));
            start = end + 1;
        }
    }
    connected_ = false;
}

void PollingLink::handle(const std::string& packet) {
    if (packet.empty()) return;
    if (packet == "2") {
        try {
            // The peer may drop a session whose pings go unanswered.
            post_packet("3");
        } catch (const std::exception&) {
        }
        return;
    }
    if (packet[0] == '1') {
        stop_ = true;
        return;
    }
    if (packet.starts_with("40")) {
        connected_ = true;
        return;
    }
    if (!packet.starts_with("42")) return;
    json frame = json::parse(packet.substr(2), nullptr, false);
    if (!frame.is_array() || frame.empty() || !frame[0].is_string()) return;
    std::string event = frame[0];
    // An event sent without an argument gives its handler null.
    json data = frame.size() > 1 ? frame[1] : json();
    // Copied under the lock and run after it is released, so a handler may call received() or on()
    // without a deadlock.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        received_.push_back(event);
        auto it = handlers_.find(event);
        if (it != handlers_.end()) handler = it->second;
    }
    if (event == "phoneCode" && data.is_object()) {
        std::string code = data.value("data", "");
        // "data" comes first and "phoneCode" is used only when that is missing or empty.
        if (code.empty()) code = data.value("phoneCode", "");
        if (!code.empty()) phone_code_.deliver(code);
    }
    if (handler) handler(data);
}

}  // namespace lumorel::test
