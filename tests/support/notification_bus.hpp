// A private session bus with a desktop notification service of the tests' own
// (tests/tools/notification_service.py), which records every notification and plays the
// user's side: activating one, or answering in its reply box.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumorel::test {

class ChildProcess;

class NotificationBus {
public:
    // Starts the bus and, unless `capabilities` is nullopt, the service answering
    // GetCapabilities with them (comma-separated). Throws when either won't start.
    explicit NotificationBus(std::optional<std::string> capabilities);
    ~NotificationBus();
    NotificationBus(const NotificationBus&) = delete;
    NotificationBus& operator=(const NotificationBus&) = delete;

    // Starts the service later (a bus made without one): as a desktop whose notification
    // daemon comes up after the program.
    void start_service(const std::string& capabilities);

    const std::string& address() const { return address_; }
    // DBUS_SESSION_BUS_ADDRESS for a child process.
    std::map<std::string, std::string> environment() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

    // Every Notify so far, in order, each {id, app_name, replaces_id, summary, body, actions,
    // hints, expire_timeout}.
    nlohmann::json notifications() const;
    // Waits until `count` notifications were recorded, running `pump` meanwhile; gives them all.
    nlohmann::json wait_for(std::size_t count, std::chrono::milliseconds timeout,
                            const std::function<void()>& pump = {}) const;
    // The user activates notification `id` (ActionInvoked "default").
    void activate(std::uint32_t id) const;
    // The user answers notification `id` with `text` (NotificationReplied).
    void reply(std::uint32_t id, const std::string& text) const;

private:
    void control(const std::string& method, const std::string& args) const;

    std::filesystem::path dir_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> service_;
};

}  // namespace lumorel::test
