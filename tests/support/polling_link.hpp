// A small Socket.IO client over HTTP long polling, for tests against the test peer: it
// connects with the "apikey" header, hands every event to its handlers on its own thread,
// and delivers "phoneCode" events to its PhoneCodeSignal. Its end (disconnect, or its
// destruction) joins that thread: no handler runs after it, and no handler may own the link.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/event_link.hpp"

namespace lumorel::test {

class PollingLink : public EventLink {
public:
    using Handler = std::function<void(const nlohmann::json& data)>;

    PollingLink(std::string base_url, std::string apikey);
    ~PollingLink() override;

    // Handlers run on the polling thread; register them before connect().
    void on(const std::string& event, Handler handler);

    // Any thread; one at a time.
    void connect() override;  // throws std::runtime_error when the peer does not accept
    void disconnect() override;
    bool connected() const override { return connected_.load(); }
    PhoneCodeSignal& phone_code() override { return phone_code_; }

    int connect_calls() const { return connect_calls_.load(); }
    // Names of the events received so far, in order.
    std::vector<std::string> received() const;

private:
    std::string query() const;
    void post_packet(const std::string& packet);
    // Ends the polling thread and joins it; under control_mutex_.
    void end_polling();
    void poll_loop();
    void handle(const std::string& packet);

    std::mutex control_mutex_;  // connect, disconnect
    std::string base_, apikey_;
    std::string sid_;
    std::thread thread_;
    std::atomic<bool> connected_{false}, stop_{false};
    std::atomic<int> connect_calls_{0};
    PhoneCodeSignal phone_code_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::vector<std::string> received_;
};

}  // namespace lumorel::test
