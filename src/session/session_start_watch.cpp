/*
 * Polls on its own thread for failed browser starts of the current token's session and hands the
 * session to the callback when their count has grown.
 */
#include "session/session_start_watch.hpp"

#include "net/session_token.hpp"

namespace lumorel {

SessionStartWatch::SessionStartWatch(const BrowserStartReports& reports, const AccountSession& account,
                                     std::function<bool(const std::string&)> report,
                                     std::chrono::milliseconds interval)
    : reports_(reports), account_(account), report_(std::move(report)) {
    workers_.run([this, interval] {
        do {
            look();
        } while (workers_.sleep_for(interval));
    });
}

SessionStartWatch::~SessionStartWatch() { workers_.stop(); }

void SessionStartWatch::look() {
    const std::string session = session_name_of(account_.token());
    if (session.empty()) return;
    const int failed = reports_.failed_browser_starts(session);
    int& reported = reported_[session];
    // The count is kept only once the report is taken: with 1 reported and 2 failed, a refusal
    // leaves 1 and the next look tries again.
    if (failed > reported && report_(session)) reported = failed;
}

}  // namespace lumorel
