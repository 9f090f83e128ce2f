/*
 * Runs a private D-Bus session bus in a temporary folder, with a scripted notification service on
 * it if asked, so tests can see the desktop notifications a program sends. The constructor starts
 * the daemon first and the service second, waiting for each to be ready, as the service needs the
 * bus address. Notifications come back through a file of JSON lines that notifications() reads
 * afresh on each call. In the other direction, activate() and reply() go through control(), which
 * calls the service with dbus-send.
 */
#include "notification_bus.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <stdlib.h>

#include "child_process.hpp"
#include "server_fixtures.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace lumorel::test {

namespace {

// Makes `s` a single literal word for the shell. A quote can't stand inside single quotes, so it
// closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// Without `capabilities` the bus runs with no notification service; an empty string still starts
// one.
NotificationBus::NotificationBus(std::optional<std::string> capabilities) {
    std::string tmpl = (fs::temp_directory_path() / "lumorel-notify-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of a string, which then
    // holds the real path.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    address_ = "unix:path=" + (dir_ / "bus").string();
    // No service folders: nothing on this machine is started for a name nobody owns.
    std::ofstream(dir_ / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                        "<busconfig><type>session</type><listen>"
                                     << address_
                                     << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                        "<allow own=\"*\"/></policy></busconfig>\n";
    // With --nofork the daemon stays the process started here, so running() and the destructor act
    // on the daemon itself. It prints its address to descriptor 1, and the loop below looks for it
    // in the "address" file.
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                                 "--print-address=1"},
        std::map<std::string, std::string>{}, (dir_ / "address").string());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_text(dir_ / "address").find("unix:") == std::string::npos) {
        // A daemon that has exited ends the wait at once instead of using up the ten seconds.
        if (!daemon_->running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the session bus did not start: " + read_text(dir_ / "address"));
        std::this_thread::sleep_for(10ms);
    }
    if (capabilities) start_service(*capabilities);
}

void NotificationBus::start_service(const std::string& capabilities) {
    const std::string script = std::string(LUMOREL_SOURCE_DIR) + "/tests/tools/notification_service.py";
    service_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", script, (dir_ / "notifications.jsonl").string(),
                                 (dir_ / "ready").string(), capabilities},
        environment(), (dir_ / "service.log").string());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The process runs before it can take calls, so its start alone is not enough; the "ready"
    // file is the signal.
    while (!fs::exists(dir_ / "ready")) {
        if (!service_->running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the notification service did not start: " + read_text(dir_ / "service.log"));
        std::this_thread::sleep_for(10ms);
    }
}

NotificationBus::~NotificationBus() {
    // The service goes first, while its bus is still there, and the folder last, when neither
    // process uses it. The error code keeps a failed removal from throwing out of the destructor.
    service_.reset();
    daemon_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

nlohmann::json NotificationBus::notifications() const {
    nlohmann::json out = nlohmann::json::array();
    std::istringstream lines(read_text(dir_ / "notifications.jsonl"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Returns what has arrived when `count` is reached or the time is up, so a caller must check the
// size itself. More than `count` may come back.
nlohmann::json NotificationBus::wait_for(std::size_t count, std::chrono::milliseconds timeout,
                                         const std::function<void()>& pump) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    nlohmann::json seen = notifications();
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Lets the caller run its own event loop between looks, for a sender that shares this
        // thread.
        if (pump) pump();
        std::this_thread::sleep_for(20ms);
        seen = notifications();
    }
    return seen;
}

void NotificationBus::activate(std::uint32_t id) const { control("Activate", "uint32:" + std::to_string(id)); }

void NotificationBus::reply(std::uint32_t id, const std::string& text) const {
    // The type prefix is quoted along with the text, so that a reply with spaces reaches dbus-send
    // as one argument.
    control("Reply", "uint32:" + std::to_string(id) + " " + shell_quote("string:" + text));
}

// `args` goes into the shell command as it is, so callers quote free text beforehand.
void NotificationBus::control(const std::string& method, const std::string& args) const {
    const std::string out = run_capture("DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address_) +
                                        " dbus-send --session --print-reply --dest=org.freedesktop.Notifications "
                                        "/org/freedesktop/Notifications org.lumorel.TestControl." +
                                        method + " " + args + " 2>&1");
    // dbus-send prints "method return" when the call was answered. Error output is captured too,
    // so the exception carries the reason.
    if (out.find("method return") == std::string::npos)
        throw std::runtime_error("the notification service did not take " + method + ": " + out);
}

}  // namespace lumorel::test
