/*
 * Guards calls meant for the UI thread: a posted call is dropped once its owner is gone, and a
 * call from another thread is logged before wrong_thread decides what follows.
 */
#include "core/ui_thread.hpp"

#include <cstdlib>

#include "core/log.hpp"

namespace lumorel {

void UiThread::wrong_thread(const std::string& where) const {
    (void)where;
#ifndef NDEBUG
    std::abort();
#endif
}

void UiThread::post_for(std::weak_ptr<const void> owner, std::function<void()> fn) {
    post([owner = std::move(owner), fn = std::move(fn)] {
        // Tested when the call runs, not when posted; `held` keeps the owner alive until fn
        // returns.
        if (auto held = owner.lock()) fn();
    });
}

void assert_ui_thread(const UiThread& ui, std::source_location where) {
    if (ui.on_ui_thread()) return;
    std::string place =
        std::string(where.function_name()) + " (" + where.file_name() + ":" + std::to_string(where.line()) + ")";
    try {
        LOG_ERROR("[UiThread] called off the UI thread: " + place);
    } catch (...) {
    }
    ui.wrong_thread(place);
}

}  // namespace lumorel
