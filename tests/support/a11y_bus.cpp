/*
 * Starts a dbus-daemon on a socket in a temporary folder, runs two Python scripts against that bus
 * and reads what they write as JSON. The bus constructor blocks until the daemon has printed its
 * address, then sets the variables here, so programs started afterwards inherit them. The dump is
 * one run of a script from start to parsed result. The event log keeps its script running and
 * talks to it through files in its folder: "ready" and "live.jsonl" come from the script, "stop"
 * goes to it, and "events.json" is the final answer.
 */
#include "a11y_bus.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.hpp"
#include "server_fixtures.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace lumorel::test {

namespace {

constexpr const char* kConfig = "/usr/share/defaults/at-spi2/accessibility.conf";

// mkdtemp overwrites the six X's in place, hence the writable string. The folder is new on each
// call, so parallel tests share neither sockets nor result files.
fs::path temp_dir(const char* stem) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

}  // namespace

A11yBus::A11yBus() {
    dir_ = temp_dir("lumorel-a11y-");
    address_ = "unix:path=" + (dir_ / "bus").string();
    const fs::path printed = dir_ / "address";
    const std::string config = std::string("--config-file=") + kConfig;
    const std::string listen = "--address=" + address_;
    daemon_ = fork();
    if (daemon_ < 0) throw std::runtime_error("fork failed");
    if (daemon_ == 0) {
        // Its own group (with the registry it starts), gone with the test even when that crashes.
        setpgid(0, 0);
        // Set after fork, since a child doesn't inherit it, and before exec, which keeps it for an
        // ordinary program.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // One file takes both streams: the address the parent waits for, and any error text for
        // its exception.
        int fd = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        setenv("AT_SPI_BUS_ADDRESS", address_.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        // --print-address writes once the daemon listens.
        execlp("dbus-daemon", "dbus-daemon", config.c_str(), listen.c_str(), "--nofork", "--print-address=1",
               static_cast<char*>(nullptr));
        // Only a failed exec gets here. _exit keeps the copy of the test process from running the
        // parent's exit handlers.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_text(printed).find("unix:") == std::string::npos) {
        int status = 0;
        // A daemon that has already exited ends the wait at once instead of after 10 s.
        if (waitpid(daemon_, &status, WNOHANG) == daemon_ || std::chrono::steady_clock::now() > deadline) {
            // Read before stop(), which deletes the folder with this file in it.
            std::string out = read_text(printed);
            stop();
            throw std::runtime_error("the accessibility bus did not start: " + out);
        }
        std::this_thread::sleep_for(10ms);
    }
    for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("NO_AT_BRIDGE");
    ::unsetenv("GTK_MODULES");
}

A11yBus::~A11yBus() { stop(); }

// Called by the destructor, and by the constructor before it throws, because no destructor runs
// for an object that was never completed.
void A11yBus::stop() {
    if (daemon_ > 0) {
        ::kill(-daemon_, SIGTERM);  // the daemon and the registry it started
        auto deadline = std::chrono::steady_clock::now() + 3s;
        int status = 0;
        // 0 means still running. A daemon the constructor has already reaped gives -1, which ends
        // the loop too.
        while (waitpid(daemon_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-daemon_, SIGKILL);
                // This wait may block: SIGKILL can't be ignored, and the call reaps the daemon so
                // that no zombie stays.
                waitpid(daemon_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        daemon_ = -1;
    }
    // The error_code form doesn't throw on a failed removal, which matters as this runs in a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::map<std::string, std::string> A11yBus::environment() const {
    return {{"AT_SPI_BUS_ADDRESS", address_}, {"DBUS_SESSION_BUS_ADDRESS", address_}};
}

std::optional<nlohmann::json> atspi_dump(const std::string& title_prefix, const std::function<void()>& pump,
                                         std::chrono::seconds timeout, std::string* error) {
    const fs::path dir = temp_dir("lumorel-atspi-");
    const fs::path out = dir / "dump.json";
    const fs::path log = dir / "log.txt";
    const std::string script = std::string(LUMOREL_SOURCE_DIR) + "/tests/tools/atspi_dump.py";
    // Debian's interpreter, which has pyatspi, whatever python3 comes first on PATH.
    ChildProcess child({"/usr/bin/python3", script, title_prefix, "--timeout", std::to_string(timeout.count()),
                        "--output", out.string()},
                       {}, log.string());
    // The script has the same timeout and gets 10 s more to report its own failure: 30 s in all
    // for the default 20.
    auto deadline = std::chrono::steady_clock::now() + timeout + 10s;
    while (child.running() && std::chrono::steady_clock::now() < deadline) {
        if (pump) pump();
        std::this_thread::sleep_for(pump ? 1ms : 5ms);
    }
    std::optional<int> status = child.wait(0ms);
    std::optional<nlohmann::json> result;
    // Output that doesn't parse leaves the result empty, so it is reported like a failed run, as
    // "status 0: " and the log.
    if (status && *status == 0) {
        try {
            result = nlohmann::json::parse(read_text(out));
        } catch (const nlohmann::json::exception&) {
        }
    }
    if (!result && error) *error = "status " + (status ? std::to_string(*status) : "timeout") + ": " + read_text(log);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return result;
}

// Doesn't throw when the listener fails to start: the caller has to check ready().
AtspiEventLog::AtspiEventLog(const std::string& app_name, std::chrono::seconds timeout,
                             const std::vector<std::string>& also, bool as_screen_reader) {
    dir_ = temp_dir("lumorel-atspi-events-");
    const std::string script = std::string(LUMOREL_SOURCE_DIR) + "/tests/tools/atspi_events.py";
    std::vector<std::string> command{"/usr/bin/python3", script, app_name, "--output", (dir_ / "events.json").string(),
                                     "--ready", (dir_ / "ready").string(), "--stop", (dir_ / "stop").string(),
                                     "--timeout", std::to_string(timeout.count()), "--live", (dir_ / "live.jsonl").string()};
    if (as_screen_reader) command.push_back("--as-screen-reader");
    for (const auto& type : also) {
        command.push_back("--also");
        command.push_back(type);
    }
    child_ = std::make_unique<ChildProcess>(std::move(command), std::map<std::string, std::string>{},
                                            (dir_ / "log.txt").string());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(dir_ / "ready") && child_->running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The loop also ends on an early exit or the deadline, so the file itself decides.
    ready_ = fs::exists(dir_ / "ready");
}

AtspiEventLog::~AtspiEventLog() {
    if (child_ && child_->running()) child_->kill_group(SIGTERM);
    // Destroying the child kills a script that outlasted SIGTERM, before its folder goes.
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

nlohmann::json AtspiEventLog::seen() const {
    nlohmann::json out = nlohmann::json::array();
    std::istringstream lines(read_text(dir_ / "live.jsonl"));
    // A line the listener is still writing has no end yet and is left for the next call.
    for (std::string line; std::getline(lines, line);) {
        // getline reaches eof only on a line without its newline: two full lines and half a third
        // give two events.
        if (lines.eof()) break;
        try {
            out.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception&) {
        }
    }
    return out;
}

// Creating the stop file asks the script to finish, and its exit means events.json can be read.
// Unparsable output gives an empty array, just as a run without events might.
nlohmann::json AtspiEventLog::events() {
    std::ofstream(dir_ / "stop") << "stop\n";
    if (!child_->wait(10s)) child_->kill_group(SIGKILL);
    try {
        return nlohmann::json::parse(read_text(dir_ / "events.json"));
    } catch (const nlohmann::json::exception&) {
        return nlohmann::json::array();
    }
}

}  // namespace lumorel::test
