/*
 * Shows desktop notifications from a worker thread that makes, uses and destroys the notifier.
 * send puts items in a queue under the mutex and wakes the worker, which shows them and then lets
 * the notifier dispatch its events. The sound, the opening of a chat and replies are posted back
 * to the UI thread. `awake_` points to the notifier only while the loop runs and is read and
 * written under the mutex, so no one wakes a destroyed notifier.
 */
#include "chat/notification_manager.hpp"

#include <cstdio>
#include <exception>

#include "core/failure_report.hpp"
#include "core/text.hpp"

namespace lumorel {

namespace {

void say(const std::string& line) {
    std::printf("[NotificationManager] %s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

NotificationManager::NotificationManager(UiThread& ui, NotificationActions& actions, NotifierFactory factory)
    : ui_(ui), actions_(actions) {
    if (!factory) factory = [] { return platform::create_notifier(kAppName); };
    // Started last, when the members the worker uses are already built.
    thread_ = std::thread([this, factory = std::move(factory)]() mutable { run(std::move(factory)); });
}

NotificationManager::~NotificationManager() {
    {
        std::lock_guard lk(mutex_);
        stopping_ = true;
        // Both wake-ups are needed: wake() reaches a worker inside dispatch(), the condition
        // variable one that has no notifier and waits for items.
        if (awake_) awake_->wake();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void NotificationManager::send(const std::string& title, const std::string& body, const std::string& chat_jid) {
    assert_ui_thread(ui_);
    // The reply caption is read here because NotificationActions belongs to the UI thread, and it
    // travels with the item.
    Item item{title, body, chat_jid, actions_.reply_hint()};
    std::lock_guard lk(mutex_);
    queue_.push_back(std::move(item));
    if (awake_) awake_->wake();
    cv_.notify_all();
}

void NotificationManager::run(NotifierFactory factory) {
    std::unique_ptr<platform::Notifier> notifier;
    const std::string app_id = std::string("(app_id='") + kAppName + "')";
    try {
        notifier = factory();
    } catch (...) {
        // Building the message can throw as well, and an exception leaving the thread's function
        // would end the program.
        try {
            say("notifier " + app_id + " failed: " + failure_text());
        } catch (...) {
        }
    }
    auto say_ready = [&] {
        say(std::string(notifier->interactive() ? "interactable" : "basic") + " toaster ready " + app_id);
    };
    bool available = notifier && notifier->available();
    if (available) {
        say_ready();
    } else if (notifier) {
        say("no notification service yet " + app_id + "; watching for it");
    } else {
        say("toast system unavailable — all candidates failed");
    }

    std::unique_lock lk(mutex_);
    awake_ = notifier.get();
    while (!stopping_) {
        if (!notifier) {
            // Nothing can be shown: items are taken and dropped.
            cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
            queue_.clear();
            continue;
        }
        while (!queue_.empty() && !stopping_) {
            Item item = std::move(queue_.front());
            queue_.pop_front();
            // The mutex is free while the notifier works, so send on the UI thread need not wait
            // for it.
            lk.unlock();
            show(*notifier, item);
            lk.lock();
        }
        if (stopping_) break;
        lk.unlock();
        notifier->dispatch();
        // Logs readiness each time the service comes into being; its going away is only
        // remembered, so that a return is logged again.
        if (notifier->available() != available) {
            available = !available;
            if (available) say_ready();
        }
        lk.lock();
    }
    // Cleared under the mutex before the notifier is destroyed.
    awake_ = nullptr;
    lk.unlock();
    notifier.reset();
}

void NotificationManager::show(platform::Notifier& notifier, const Item& item) {
    try {
        notifier.show(item.title, item.body, item.reply_hint,
                      [this, chat_jid = item.chat_jid](const std::string& reply) { activated(chat_jid, reply); });
    } catch (...) {
        try {
            say("send_worker error: " + failure_text());
        } catch (...) {
        }
        // A notification that failed to show plays no sound.
        return;
    }
    ui_.post_for(lifetime_.token(), [this] { actions_.play_notification_sound(); });
}

void NotificationManager::activated(const std::string& chat_jid, const std::string& reply) {
    const std::string text = trim(reply);
    // An activation with a blank reply opens the chat; only a reply with text is sent.
    if (text.empty()) {
        ui_.post_for(lifetime_.token(), [this, chat_jid] { actions_.open_chat(chat_jid); });
    } else {
        ui_.post_for(lifetime_.token(), [this, chat_jid, text] { actions_.reply(chat_jid, text); });
    }
}

}  // namespace lumorel
