// The three start-up checks of the local server, with their dialogs and exit codes:
// installed and built, recent enough, listening. The main window calls them in this order.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "server/server_setup.hpp"
#include "server/supervisor.hpp"

class wxWindow;

namespace lumorel {

struct ServerChecksConfig {
    wxWindow* parent = nullptr;                           // parent of the dialogs and boxes
    std::function<std::string(std::string_view)> t;       // translation lookup
    bool background_mode = false;                         // no dialogs
    std::string app_name = "Lumorel";                     // title of the boxes
    std::string archive_host{kDefaultArchiveHost};        // where the setup fetches the server's source
    std::chrono::milliseconds start_timeout{120'000};     // the wait for the port, both modes
    std::chrono::milliseconds background_poll{2'000};     // probe interval of the background wait
    std::chrono::milliseconds startup_poll{500};          // probe interval of the wait dialog
};

class ServerChecks {
public:
    ServerChecks(ServerSupervisor& supervisor, ServerChecksConfig config);

    // Runtime, packages and build; ends the process (code 1 without the runtime, code 0
    // when the setup cannot be completed) through request_exit.
    void ensure_api_modules_installed();
    // Offers the update when the installed server is older than WPP_MINIMUM_VERSION;
    // ends the process with code 0 when the user leaves or the update does not finish.
    void ensure_wpp_version();
    // Starts the server when its port is closed and waits for it; code 1 when it does not open
    // or the user cancels the wait (each told as it was).
    void ensure_wpp_running();

private:
    std::string t(std::string_view key) const;

    ServerSupervisor& supervisor_;
    ServerChecksConfig config_;
};

}  // namespace lumorel
