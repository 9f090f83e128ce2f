#include "platform/exit_signals.hpp"

#include <csignal>

#include <glib-unix.h>

namespace lumorel::platform {

namespace {

// Touched only on the UI thread.
std::function<void()>& exit_handler() {
    static auto* handler = new std::function<void()>;
    return *handler;
}

gboolean on_exit_signal(gpointer) {
    if (auto handler = exit_handler()) handler();
    return G_SOURCE_CONTINUE;
}

}  // namespace

void set_exit_signal_handler(std::function<void()> handler) {
    static const bool installed = [] {
        // GLib's handler only writes to a wake-up pipe; the callback runs in the main loop.
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_exit_signal, nullptr);
        return true;
    }();
    (void)installed;
    exit_handler() = std::move(handler);
}

}  // namespace lumorel::platform
