#include "ui/widgets/wx_timers.hpp"

#include <wx/app.h>

#include "ui/guarded.hpp"

namespace lumorel {

void WxTimers::Timer::Notify() {
    // The action may start or stop timers: take this timer out first.
    auto action = std::move(action_);
    Timer* self = owner_.timers_[id_].release();
    owner_.timers_.erase(id_);
    // Deleted once this notification has returned.
    if (wxTheApp) wxTheApp->CallAfter([self] { delete self; });
    run_guarded(action);
}

WxTimers::~WxTimers() {
    for (auto& [id, timer] : timers_) timer->Stop();
}

std::uint64_t WxTimers::start(std::chrono::milliseconds delay, std::function<void()> action) {
    const std::uint64_t id = next_++;
    auto timer = std::make_unique<Timer>(*this, id, std::move(action));
    timer->StartOnce(static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, delay.count())));
    timers_[id] = std::move(timer);
    return id;
}

void WxTimers::stop(std::uint64_t timer) {
    auto it = timers_.find(timer);
    if (it == timers_.end()) return;
    it->second->Stop();
    timers_.erase(it);
}

}  // namespace lumorel
