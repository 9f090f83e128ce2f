// What the pairing flows need of the server's event channel: connect, disconnect, and the
// phone pairing code that arrives through it.
#pragma once

#include <chrono>
#include <condition_variable>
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

}  // namespace lumorel
