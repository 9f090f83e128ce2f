// Background threads owned by one object: started on demand, joined when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/failure_report.hpp"
#include "core/log.hpp"

namespace lumorel {

class Workers {
public:
    Workers() = default;
    ~Workers() { stop(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs `fn` on a new thread. A failure that escapes it, of any type, is logged with its
    // text and ends only that task.
    void run(std::function<void()> fn) {
        std::lock_guard lk(mutex_);
        if (stopping_) return;
        reap_locked();
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([this, fn = std::move(fn), done] {
                                try {
                                    fn();
                                } catch (...) {
                                    log_task_failure("Background task");
                                }
                                {
                                    std::lock_guard end(mutex_);
                                    done->store(true);
                                }
                                cv_.notify_all();
                            }),
                            done});
    }

    // Logs the exception being handled as the failure of task `name`; never throws.
    static void log_task_failure(const std::string& name) noexcept {
        try {
            LOG_ERROR("[" + name + "] failed: " + failure_text());
        } catch (...) {
        }
    }

    // Sleeps; false when the owner is ending (the sleep is cut short).
    bool sleep_for(std::chrono::milliseconds d) {
        std::unique_lock lk(mutex_);
        return !cv_.wait_for(lk, d, [this] { return stopping_; });
    }
    bool stopping() const {
        std::lock_guard lk(mutex_);
        return stopping_;
    }

    // Waits for every thread started so far (tests).
    void wait_idle() {
        for (;;) {
            std::thread t;
            {
                std::lock_guard lk(mutex_);
                if (threads_.empty()) return;
                t = std::move(threads_.front().thread);
                threads_.pop_front();
            }
            if (t.joinable()) t.join();
        }
    }

    void stop() {
        {
            std::lock_guard lk(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        wait_idle();
    }

    // Ends as stop() does, but waits only until `deadline`; false when some thread still runs
    // then (the destructor waits for it).
    bool stop_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lk(mutex_);
        stopping_ = true;
        cv_.notify_all();
        auto all_done = [this] {
            for (const auto& e : threads_)
                if (!e.done->load()) return false;
            return true;
        };
        bool done = cv_.wait_until(lk, deadline, all_done);
        reap_locked();
        return done;
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_locked() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::list<Entry> threads_;
    bool stopping_ = false;
};

}  // namespace lumorel
