// What the pairing flows need of the server's event channel: connect, disconnect, and the
// phone pairing code that arrives through it; and the account that the channel belongs to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lumorel {

// A one-shot signal with the last pairing code. The value is always written before the
// signal is set, so a waiter that sees the signal reads the new code. The signal is also set
// when the server reports that it could not start the session (failed()).
class PhoneCodeSignal {
public:
    // Clears the signal and empties the value.
    void clear() {
        std::lock_guard lock(mutex_);
        set_ = false;
        failed_ = false;
        value_.clear();
    }
    // A code from the event channel: replaces the value and sets the signal.
    void deliver(std::string code) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(code);
            set_ = true;
        }
        cv_.notify_all();
    }
    // A code from another source: taken only while the signal is not yet set.
    bool offer(std::string code) {
        {
            std::lock_guard lock(mutex_);
            if (set_) return false;
            value_ = std::move(code);
            set_ = true;
        }
        cv_.notify_all();
        return true;
    }
    // Sets the signal and leaves the value as it is.
    void release() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    // The server could not start the session: sets the signal, no code will come.
    void fail() {
        {
            std::lock_guard lock(mutex_);
            failed_ = true;
            set_ = true;
        }
        cv_.notify_all();
    }
    bool failed() const {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    std::string value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // The value once the signal is set, or nothing when `limit` passes first.
    std::optional<std::string> wait_for(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [this] { return set_; })) return std::nullopt;
        return value_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
    bool failed_ = false;
    std::string value_;
};

// Whether the account's session is up, which pauses or wakes the outgoing queue; any thread.
// The flag is written here only. The event link reports each change (report); a probe or a
// send tells what it found (found), which counts only when the flag was not written since it
// started: a late finding never undoes a newer one.
class AccountLink {
public:
    bool up() const { return up_.load(); }
    // The flag itself, for readers.
    const std::atomic<bool>& flag() const { return up_; }
    // A change reported by the event link: login, logout, a lost or closed session.
    void report(bool up) {
        std::lock_guard lock(mutex_);
        ++writes_;
        up_ = up;
    }
    // Taken before a probe or a send starts.
    std::uint64_t mark() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // What a probe or a send that started at `since` found; false (and dropped) when the flag
    // was written since.
    bool found(bool up, std::uint64_t since) {
        std::lock_guard lock(mutex_);
        if (writes_ != since) return false;
        ++writes_;
        up_ = up;
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t writes_ = 0;
    std::atomic<bool> up_{false};
};

// The event channel of one session token. The implementation delivers the server's
// "phoneCode" events to phone_code(); its other events are its own business.
class EventLink {
public:
    virtual ~EventLink() = default;
    // Connects (retrying as the program does); throws the last failure.
    virtual void connect() = 0;
    // Disconnects; safe when not connected.
    virtual void disconnect() = 0;
    virtual bool connected() const = 0;
    virtual PhoneCodeSignal& phone_code() = 0;
};

// The current event link; any thread. A link replaced ends outside the lock, as its end may
// wait for its workers.
class CurrentEventLink {
public:
    std::shared_ptr<EventLink> get() const {
        std::lock_guard lock(mutex_);
        return link_;
    }
    void set(std::shared_ptr<EventLink> link) {
        {
            std::lock_guard lock(mutex_);
            link_.swap(link);
        }
        link.reset();
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<EventLink> link_;
};

// The account's session token and its current event link, as the program holds them; any thread.
class AccountSession {
public:
    virtual ~AccountSession() = default;
    virtual std::string token() const = 0;
    virtual void set_token(const std::string& token) = 0;
    // The current event link, or null.
    virtual std::shared_ptr<EventLink> event_link() const = 0;
    // Makes the event link of `token` and makes it the current one.
    virtual std::shared_ptr<EventLink> new_event_link(const std::string& token) = 0;
};

// What pairing, login and logout do to the account's data; UI thread unless said.
class AccountData {
public:
    virtual ~AccountData() = default;
    // Wipes the local store and media caches, and empties the outgoing queue: what the
    // forgotten account queued is never sent from the next one.
    virtual void clear_local_data() = 0;
    // Forgets that a first synchronisation ran, so that the next login runs one again.
    virtual void reset_sync() = 0;
    // The own identifier learned from the server: stored, then its alias resolved.
    virtual void set_own_jid(const std::string& jid) = 0;
    // The login report: starts a synchronisation unless one is running or completed.
    virtual void start_sync() = 0;
    // Wakes the outgoing queue so that pending messages go out at once; any thread.
    virtual void flush_message_queue() = 0;
};

}  // namespace lumorel
