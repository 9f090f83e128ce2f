// Desktop notifications of new messages: one worker owns the notifier and shows each
// notification; what the user does with one comes back to the UI thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/ui_thread.hpp"
#include "platform/notifier.hpp"

namespace lumorel {

// The window's side of a notification. UI thread.
class NotificationActions {
public:
    virtual ~NotificationActions() = default;
    // The caption of the reply box, in the current language.
    virtual std::string reply_hint() const = 0;
    // A reply typed into the notification, not blank.
    virtual void reply(const std::string& chat_jid, const std::string& text) = 0;
    // The window comes forward with the chat open.
    virtual void open_chat(const std::string& chat_jid) = 0;
    // A notification was shown (it makes no sound of its own).
    virtual void play_notification_sound() = 0;
};

class NotificationManager {
public:
    using NotifierFactory = std::function<std::unique_ptr<platform::Notifier>()>;
    static constexpr const char* kAppName = "Lumorel";

    // Starts the worker, which makes the notifier with `factory` (the desktop's by default).
    NotificationManager(UiThread& ui, NotificationActions& actions, NotifierFactory factory = {});
    // Stops and joins the worker. UI thread.
    ~NotificationManager();
    NotificationManager(const NotificationManager&) = delete;
    NotificationManager& operator=(const NotificationManager&) = delete;

    // Queues a notification and returns at once. UI thread.
    void send(const std::string& title, const std::string& body, const std::string& chat_jid);

private:
    struct Item {
        std::string title, body, chat_jid, reply_hint;
    };

    void run(NotifierFactory factory);
    void show(platform::Notifier& notifier, const Item& item);
    void activated(const std::string& chat_jid, const std::string& reply);

    UiThread& ui_;
    NotificationActions& actions_;
    Lifetime lifetime_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    // The worker's notifier while it exists, for waking it.
    platform::Notifier* awake_ = nullptr;
    std::thread thread_;
};

}  // namespace lumorel
