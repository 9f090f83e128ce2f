// The one way onto the UI thread: posting a call to it, and knowing whether one runs on it.
#pragma once

#include <functional>

namespace lumorel {

class UiThread {
public:
    virtual ~UiThread() = default;
    // Runs `fn` on the UI thread after what is already queued; safe from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Whether the caller runs on the UI thread.
    virtual bool on_ui_thread() const = 0;
};

}  // namespace lumorel
