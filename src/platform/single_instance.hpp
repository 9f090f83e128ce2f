// One running copy per user; a second start can ask the first to show its window.
#pragma once

#include <functional>
#include <string>

namespace lumorel {

// Claims the per-user instance guard for the rest of the process's life. True when
// this is the first instance; false only when another instance of the same user
// holds it. Any other failure counts as the first instance.
bool acquire_single_instance_mutex();

// Asks the running instance to bring its window forward. Failures are ignored.
void activate_existing_window();

// Called on a listener thread of the first instance each time a second instance
// asks for activation. Requests arriving while no handler is set are dropped.
void set_activation_handler(std::function<void()> handler);

// Test hook: the guard's name (default "lumorel-<uid>-single-instance"). Set it
// before acquire_single_instance_mutex.
void set_single_instance_name(std::string name);

}  // namespace lumorel
