// What the local server's output (logs/wppconnect.log) says of the browsers of its sessions.
// When a session's browser cannot start, the server sends no event and its status stays
// INITIALIZING: only its messaging library's lines tell, each naming the session:
//   info:     [<session>:browser] Initializing browser...
//   error:    [<session>:browser] Error no open browser
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace lumorel {

// What the server's output says of the browser starts of a session; any thread.
class BrowserStartReports {
public:
    virtual ~BrowserStartReports() = default;
    // How many browser starts of `session` failed since the server started (0 without its output).
    virtual int failed_browser_starts(const std::string& session) const = 0;
};

// Reads the server's output as far as it was written, from where the last look ended; a file
// that became shorter (truncated at a server start) is read again from its beginning.
class BrowserStartLog final : public BrowserStartReports {
public:
    explicit BrowserStartLog(std::filesystem::path log) : log_(std::move(log)) {}
    int failed_browser_starts(const std::string& session) const override;

private:
    void read_new_output() const;
    void take_line(std::string_view line) const;

    std::filesystem::path log_;
    mutable std::mutex mutex_;
    mutable std::uintmax_t offset_ = 0;
    mutable std::string partial_;  // a line not yet ended
    mutable std::map<std::string, int, std::less<>> failures_;
};

}  // namespace lumorel
