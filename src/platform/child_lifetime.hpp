// Children that end with the program, however it ends (an ordinary exit, a crash, kill -9).
#pragma once

#include <functional>

#include <sys/types.h>

namespace lumorel::platform {

// Runs `fork_child`, which forks and gives the child's id, on a thread that lasts as long as
// the program, and gives its result (or throws what it threw). The system ties a child's
// end_with_parent to the thread that forked it: a child forked there does not end when the
// caller's thread ends.
pid_t fork_on_lasting_thread(const std::function<pid_t()>& fork_child);

// In a freshly forked child, before exec (async-signal-safe): the child is sent SIGTERM when
// the program `parent` ends. False when that could not be arranged or `parent` has already
// ended.
bool end_with_parent(pid_t parent);

}  // namespace lumorel::platform
