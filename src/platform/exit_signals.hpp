// The system's requests to end the program: termination, interrupt and hang-up.
#pragma once

#include <functional>

namespace lumorel::platform {

// From the first call on, each such request runs `handler` on the UI thread, from its event
// loop (the signal itself only wakes that loop). Replaces an earlier handler.
void set_exit_signal_handler(std::function<void()> handler);

}  // namespace lumorel::platform
