// Acts like the program's start with respect to the instance guard.
// instance_probe --name NAME [--background]
//   first instance:  prints "first", then "activated" for each activation request,
//                    and runs until its standard input closes.
//   second instance: prints "second", asks the first to activate unless --background,
//                    and exits 0.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/single_instance.hpp"

int main(int argc, char** argv) {
    bool background = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--background") == 0) background = true;
        else if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) lumorel::set_single_instance_name(argv[++i]);
    }
    if (!lumorel::acquire_single_instance_mutex()) {
        std::puts("second");
        std::fflush(stdout);
        if (!background) lumorel::activate_existing_window();
        return 0;
    }
    lumorel::set_activation_handler([] {
        std::puts("activated");
        std::fflush(stdout);
    });
    std::puts("first");
    std::fflush(stdout);
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    return 0;
}
