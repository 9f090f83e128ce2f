// Desktop notifications: one at a time, each in place of the one before, silent, with a
// reply box where the desktop has one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lumorel::platform {

// What the user did with a notification: the text typed into its reply box, or "" when the
// notification itself was activated.
using NotificationActivated = std::function<void(const std::string& reply)>;

// Made, used and destroyed on one thread (the one that calls dispatch); wake() alone may be
// called from any thread.
class Notifier {
public:
    virtual ~Notifier() = default;
    // The notification service answers; it may appear (or go) later, seen inside dispatch.
    virtual bool available() const { return true; }
    // Notifications carry a reply box.
    virtual bool interactive() const = 0;
    // Shows a notification with two plain-text lines in place of the previous one;
    // `reply_hint` captions the reply box. `activated` runs (inside dispatch) when the user
    // answers or activates this notification. Throws when the service refuses it or is not
    // there.
    virtual void show(const std::string& title, const std::string& body, const std::string& reply_hint,
                      NotificationActivated activated) = 0;
    // Waits until the service says something or wake() is called, and runs what arrived.
    virtual void dispatch() = 0;
    // Ends the current or next dispatch early.
    virtual void wake() = 0;
};

// The notification service of the session bus (of the bus at `bus_address` when one is
// given) under the name `app_name`. A service that is not there yet is watched for, and
// taken when it appears. Throws, with the reason, when there is no bus.
std::unique_ptr<Notifier> create_notifier(const std::string& app_name, const std::string& bus_address = {});

// Text shown as it is by a service that reads markup in the body.
std::string escape_notification_markup(const std::string& text);

}  // namespace lumorel::platform
