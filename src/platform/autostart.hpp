// The per-user entry that starts the program in background mode at log-on.
#pragma once

#include <string>

namespace lumorel {

// The command the entry runs: the launched executable, quoted, then " --background".
std::string get_autostart_command();

// True when the entry exists, whatever it holds; false on any error.
bool is_autostart_enabled();

// Writes the entry with the current command. Throws std::system_error (or another
// std::exception) when it cannot be written.
void enable_autostart();

// Removes the entry; a missing entry and any other error are ignored.
void disable_autostart();

}  // namespace lumorel
