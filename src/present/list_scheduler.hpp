// Debounced list rebuilds: the first request arms a rebuild a fixed delay later; requests
// while one is armed are served by it. The lists are computed on the scheduler's own thread
// and applied on the UI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/ui_thread.hpp"
#include "core/workers.hpp"
#include "present/chat_list_model.hpp"

namespace lumorel {

// What a rebuild does.
class ListRebuild {
public:
    virtual ~ListRebuild() = default;
    // The scheduler's thread (or the caller of run_due). May throw.
    virtual ChatLists compute_lists() = 0;
    // The UI thread, unless the scheduler has ended by then.
    virtual void apply_lists(ChatLists lists) = 0;
};

class ListScheduler {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDelay{300};

    // Without `own_thread` nothing runs by itself: the caller drives run_due (tests).
    ListScheduler(ListRebuild& rebuild, UiThread& ui, std::chrono::milliseconds delay = kDelay, bool own_thread = true);
    // Stops and joins the thread.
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
    // Ends the thread (after a rebuild under way) and joins it; nothing is rebuilt afterwards.
    void stop();

private:
    void loop();

    ListRebuild& rebuild_;
    UiThread& ui_;
    std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> deadline_;
    unsigned runs_ = 0;
    bool stop_ = false;
    Lifetime lifetime_;
    Workers thread_;
};

}  // namespace lumorel
