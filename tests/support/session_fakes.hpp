// Stand-ins for the program's side of the pairing: the server's address and key, the account's
// token and event link, its data side, and speech and sounds.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/feedback.hpp"
#include "net/event_link.hpp"
#include "session/pairing.hpp"

namespace lumorel::test {

// The address and key may change while a test runs.
class FakeServerAccess : public ServerAccess {
public:
    FakeServerAccess(std::string base, std::string key) : base_(std::move(base)), key_(std::move(key)) {}
    std::string server_base() const override {
        std::lock_guard lock(mutex_);
        return base_;
    }
    std::string api_key() const override {
        std::lock_guard lock(mutex_);
        return key_;
    }
    void set_base(std::string base) {
        std::lock_guard lock(mutex_);
        base_ = std::move(base);
    }
    void set_key(std::string key) {
        std::lock_guard lock(mutex_);
        key_ = std::move(key);
    }

private:
    mutable std::mutex mutex_;
    std::string base_, key_;
};

// New links come from `make_link` (none while it is empty) and become the current one; a link
// replaced ends outside the lock, as the program's does (its handlers may ask for the token).
class FakeAccountSession : public AccountSession {
public:
    std::function<std::shared_ptr<EventLink>(const std::string& token)> make_link;

    std::string token() const override {
        std::lock_guard lock(mutex_);
        return token_;
    }
    void set_token(const std::string& token) override {
        std::lock_guard lock(mutex_);
        token_ = token;
    }
    std::shared_ptr<EventLink> event_link() const override { return link_.get(); }
    std::shared_ptr<EventLink> new_event_link(const std::string& token) override {
        auto link = make_link ? make_link(token) : nullptr;
        set_link(link);
        return link;
    }
    void set_link(std::shared_ptr<EventLink> link) { link_.set(std::move(link)); }

private:
    mutable std::mutex mutex_;
    std::string token_;
    CurrentEventLink link_;
};

// Counts the calls; keeps the last own identifier.
class FakeAccountData : public AccountData {
public:
    void clear_local_data() override { ++wipes; }
    void reset_sync() override { ++sync_resets; }
    void set_own_jid(const std::string& jid) override {
        std::lock_guard lock(mutex_);
        own_jid_ = jid;
    }
    void start_sync() override { ++sync_starts; }
    void flush_message_queue() override { ++flushes; }
    std::string own_jid() const {
        std::lock_guard lock(mutex_);
        return own_jid_;
    }

    std::atomic<int> wipes{0}, sync_resets{0}, sync_starts{0}, flushes{0};

private:
    mutable std::mutex mutex_;
    std::string own_jid_;
};

// Speech as "speak:TEXT" and "speak:TEXT", sounds by name, each in order.
class RecordingFeedback : public Feedback {
public:
    void speak(const std::string& text, bool) override { add(spoken_, "speak:" + text); }
    void play(SoundCue sound) override { add(sounds_, sound_name(sound)); }

    int spoken(const std::string& item) const { return count(spoken_, item); }
    int sounds(const std::string& name) const { return count(sounds_, name); }

private:
    void add(std::vector<std::string>& list, std::string item) {
        std::lock_guard lock(mutex_);
        list.push_back(std::move(item));
    }
    int count(const std::vector<std::string>& list, const std::string& item) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(list.begin(), list.end(), item));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> spoken_, sounds_;
};

}  // namespace lumorel::test
