// The processor cores this process may run on.
#pragma once

namespace lumorel::platform {

// How many cores the process's CPU mask allows (at least 1): the number of threads worth
// starting for work that keeps each one busy.
unsigned usable_cores();

}  // namespace lumorel::platform
