// Debounced list rebuilds: the first request arms a rebuild a fixed delay later; requests
// while one is armed are served by it. The rebuild runs on the scheduler's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace lumorel {

class ListScheduler {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDelay{300};

    // `rebuild` computes the lists and posts them to the UI thread. Without `own_thread` nothing
    // runs by itself: the caller drives run_due (tests).
    explicit ListScheduler(std::function<void()> rebuild, std::chrono::milliseconds delay = kDelay, bool own_thread = true);
    ~ListScheduler();
    ListScheduler(const ListScheduler&) = delete;
    ListScheduler& operator=(const ListScheduler&) = delete;

    // Any thread.
    void schedule() { schedule_at(Clock::now()); }
    void schedule_at(Clock::time_point now);
    bool pending() const;
    // Runs the armed rebuild when its time has come; true when it ran. The flag is cleared
    // before the rebuild, so a request during it arms the next one.
    bool run_due(Clock::time_point now);
    // Rebuilds run so far.
    unsigned runs() const;

private:
    void loop();

    std::function<void()> rebuild_;
    std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> deadline_;
    unsigned runs_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace lumorel
