// The server sends no event when the browser of a session cannot start (its status stays
// INITIALIZING); its output tells. The watch looks at that output for the session of the
// current token and reports each failed start once, as the server's session-error is.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "core/workers.hpp"
#include "net/event_link.hpp"
#include "server/server_output.hpp"

namespace lumorel {

class SessionStartWatch {
public:
    // `report` gets the session's name on the watch's thread and says whether the current event
    // link took it (a link of another session does not; the next look tries again). `reports`,
    // `account` and `report` outlive the watch.
    SessionStartWatch(const BrowserStartReports& reports, const AccountSession& account,
                      std::function<bool(const std::string& session)> report,
                      std::chrono::milliseconds interval = std::chrono::seconds(1));
    // Stops the watch and joins its thread.
    ~SessionStartWatch();
    SessionStartWatch(const SessionStartWatch&) = delete;
    SessionStartWatch& operator=(const SessionStartWatch&) = delete;

private:
    void look();

    const BrowserStartReports& reports_;
    const AccountSession& account_;
    std::function<bool(const std::string&)> report_;
    std::map<std::string, int> reported_;  // the watch's thread only
    Workers workers_;
};

}  // namespace lumorel
