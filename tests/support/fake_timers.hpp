// One-shot timers that fire only when a test says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "chat/presence_tracker.hpp"

namespace lumorel::test {

// Keeps started callbacks by id, without a clock, until stop() drops them or fire_all() runs them
// in order of id.
struct FakeTimers : OneShotTimers {
    std::map<std::uint64_t, std::function<void()>> active;
    std::uint64_t next = 1;
    std::chrono::milliseconds last_delay{0};

    std::uint64_t start(std::chrono::milliseconds delay, std::function<void()> f) override {
        last_delay = delay;
        active[next] = std::move(f);
        return next++;
    }
    void stop(std::uint64_t id) override { active.erase(id); }
    void fire_all() {
        // Emptied before the callbacks run, so a timer started by one waits for the next
        // fire_all().
        auto copy = std::move(active);
        active.clear();
        for (auto& [id, f] : copy) f();
    }
};

}  // namespace lumorel::test
