// Asks `f` every 20 ms from the wx main loop, as a modal dialog's own loop runs, until it comes
// true or `limit` has passed; a test pumps the loop or opens the dialog meanwhile.
#pragma once

#include <chrono>
#include <functional>

#include <wx/timer.h>

namespace lumorel::test {

class Poller {
public:
    explicit Poller(std::function<bool()> f, std::chrono::milliseconds limit = std::chrono::seconds(60))
        : f_(std::move(f)), end_(std::chrono::steady_clock::now() + limit) {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            if (done_) return;
            if (f_() || std::chrono::steady_clock::now() > end_) {
                done_ = true;
                timer_.Stop();
            }
        });
        timer_.Start(20);
    }
    bool done() const { return done_; }

private:
    std::function<bool()> f_;
    std::chrono::steady_clock::time_point end_;
    bool done_ = false;
    wxTimer timer_;
};

}  // namespace lumorel::test
