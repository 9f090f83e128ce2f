// One-shot timers on the UI thread's event loop.
#pragma once

#include <map>
#include <memory>

#include <wx/timer.h>

#include "chat/presence_tracker.hpp"

namespace lumorel {

// Keeps each pending timer in a map under its id until it fires or is stopped, and stops those
// left when it is destroyed.
class WxTimers final : public OneShotTimers {
public:
    WxTimers() = default;
    ~WxTimers() override;
    // A zero or negative delay is raised to 1 ms.
    std::uint64_t start(std::chrono::milliseconds delay, std::function<void()> action) override;
    // An id that has already fired or been stopped is ignored.
    void stop(std::uint64_t timer) override;

private:
    class Timer final : public wxTimer {
    public:
        Timer(WxTimers& owner, std::uint64_t id, std::function<void()> action)
            : owner_(owner), id_(id), action_(std::move(action)) {}
        void Notify() override;

    private:
        WxTimers& owner_;
        std::uint64_t id_;
        std::function<void()> action_;
    };
    std::map<std::uint64_t, std::unique_ptr<Timer>> timers_;
    std::uint64_t next_ = 1;
};

}  // namespace lumorel
