/*
 * Turns bursts of rebuild requests into single rebuilds. A request sets the one deadline and wakes
 * the loop, which sleeps until that moment and calls run_due; this clears the deadline, computes
 * the lists on the calling thread and posts them to the UI thread. One mutex guards the deadline,
 * the run count and the stop flag, and it is free while the lists are computed.
 */
#include "present/list_scheduler.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace lumorel {

ListScheduler::ListScheduler(ListRebuild& rebuild, UiThread& ui, std::chrono::milliseconds delay, bool own_thread)
    : rebuild_(rebuild), ui_(ui), delay_(delay) {
    if (own_thread) thread_.run([this] { loop(); });
}

ListScheduler::~ListScheduler() { stop(); }

void ListScheduler::stop() {
    {
        std::lock_guard lk(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.stop();
}

void ListScheduler::schedule_at(Clock::time_point now) {
    {
        std::lock_guard lk(mutex_);
        // The first deadline stands: with a delay of 300 ms, requests at 0, 100 and 250 ms give
        // one rebuild, at 300.
        if (deadline_) return;
        deadline_ = now + delay_;
    }
    cv_.notify_all();
}

bool ListScheduler::pending() const {
    std::lock_guard lk(mutex_);
    return deadline_.has_value();
}

unsigned ListScheduler::runs() const {
    std::lock_guard lk(mutex_);
    return runs_;
}

bool ListScheduler::run_due(Clock::time_point now) {
    {
        std::lock_guard lk(mutex_);
        if (!deadline_ || now < *deadline_) return false;
        deadline_.reset();
        ++runs_;
    }
    try {
        ListRebuild& rebuild = rebuild_;
        ui_.post_for(lifetime_.token(),
                     [&rebuild, lists = rebuild_.compute_lists()]() mutable { rebuild.apply_lists(std::move(lists)); });
    } catch (const std::exception& e) {
        std::printf("[_do_scheduled_set_chats] error: %s\n", e.what());
        std::fflush(stdout);
    } catch (...) {
        std::printf("[_do_scheduled_set_chats] error\n");
        std::fflush(stdout);
    }
    return true;
}

void ListScheduler::loop() {
    std::unique_lock lk(mutex_);
    while (!stop_) {
        if (!deadline_) {
            cv_.wait(lk, [this] { return stop_ || deadline_.has_value(); });
            continue;
        }
        auto when = *deadline_;
        // New requests need no wake-up here, since an armed deadline does not move. A stop ends
        // the wait early and drops the armed rebuild.
        if (cv_.wait_until(lk, when, [this] { return stop_; })) break;
        // run_due locks the same non-recursive mutex, so it has to be released first.
        lk.unlock();
        run_due(Clock::now());
        lk.lock();
    }
}

}  // namespace lumorel
