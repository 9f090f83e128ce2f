#include "platform/cpu_cores.hpp"

#include <cerrno>
#include <thread>

#include <sched.h>

namespace lumorel::platform {

unsigned usable_cores() {
    // The mask may be larger than a cpu_set_t on machines with many cores.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            const int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n > 0 ? static_cast<unsigned>(n) : 1u;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1u;
}

}  // namespace lumorel::platform
