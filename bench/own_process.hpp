// What the store benchmarks share: this process's CPU time, and each figure measured in a process
// of its own.
#pragma once

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumorel::bench {

// CPU time (user and system) this process has used, in ms.
inline double cpu_ms() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// run(size, rate) for each rate of 1 and 10 a second and each size (the arguments, else
// `sizes`), each in a fresh process with a heap of its own.
inline void each_in_own_process(int argc, char** argv, std::vector<int> sizes, const std::function<int(int, int)>& run) {
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    }
    for (int rate : {1, 10}) {
        for (int n : sizes) {
            const pid_t pid = ::fork();
            if (pid == 0) std::_Exit(run(n, rate));
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
}

}  // namespace lumorel::bench
