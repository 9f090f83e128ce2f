// A stand-in for the UI thread's call-after queue: work is kept until the test runs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/ui_thread.hpp"

namespace lumorel::test {

// What UI-thread code called from another thread throws under a PostQueue.
struct WrongThread : std::logic_error {
    using std::logic_error::logic_error;
};

// The thread that made the queue counts as the UI thread.
class PostQueue : public UiThread {
public:
    void post(std::function<void()> work) override {
        std::lock_guard lk(mutex_);
        queue_.push_back(std::move(work));
        ++posted_;
    }
    bool on_ui_thread() const override { return std::this_thread::get_id() == owner_; }
    void wrong_thread(const std::string& where) const override { throw WrongThread(where); }
    std::function<void(std::function<void()>)> poster() {
        return [this](std::function<void()> work) {
            std::lock_guard lk(mutex_);
            queue_.push_back(std::move(work));
            ++posted_;
        };
    }
    // How many works were posted so far, run or not.
    std::size_t posted() {
        std::lock_guard lk(mutex_);
        return posted_;
    }
    // Runs everything posted so far (and what that posts), in order, on this thread.
    void drain() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lk(mutex_);
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }

private:
    std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::size_t posted_ = 0;
};

// Whether `call`, made from another thread, is refused as UI-thread code.
template <class Call>
bool refused_off_the_ui_thread(Call& call) {
    bool refused = false;
    std::thread([&] {
        try {
            call();
        } catch (const WrongThread&) {
            refused = true;
        }
    }).join();
    return refused;
}

// Polls `done` (draining `queue` when given) until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred done, PostQueue* queue = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (queue) queue->drain();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (queue) queue->drain();
    return done();
}

}  // namespace lumorel::test
