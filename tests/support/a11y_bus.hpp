// A private accessibility bus, so that a test can read what screen readers see (AT-SPI).
//
// GTK 3 loads its ATK bridge at start-up and offers the widgets on the bus named by
// AT_SPI_BUS_ADDRESS. Headless runs (CI, often as root) have no desktop session, so the test
// starts one dbus-daemon with at-spi2-core's accessibility configuration (which lets root in
// and activates at-spi2-registryd on demand) on a socket of its own, and points both
// AT_SPI_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS at it: nothing then autolaunches a session
// bus or reads the AT_SPI_BUS property another run may have left on the shared display.
// NO_AT_BRIDGE and GTK_MODULES are cleared. Construct it before the toolkit starts (before
// wxEntryStart) in a test process, or pass environment() to a child process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace lumorel::test {

class ChildProcess;

class A11yBus {
public:
    // Starts the bus and sets the variables in this process; throws when the bus won't start.
    A11yBus();
    ~A11yBus();
    A11yBus(const A11yBus&) = delete;
    A11yBus& operator=(const A11yBus&) = delete;

    const std::string& address() const { return address_; }
    // The variables a child process needs to be on this bus.
    std::map<std::string, std::string> environment() const;

private:
    void stop();

    std::filesystem::path dir_;
    std::string address_;
    pid_t daemon_ = -1;
};

// Runs tests/tools/atspi_dump.py for the window whose name starts with `title_prefix` and gives
// its JSON; nullopt (with the script's messages in `error`) when it fails. `pump` runs
// meanwhile: a test whose own windows are dumped passes its event loop, as the bridge answers
// from there.
std::optional<nlohmann::json> atspi_dump(const std::string& title_prefix, const std::function<void()>& pump = {},
                                         std::chrono::seconds timeout = std::chrono::seconds(20),
                                         std::string* error = nullptr);

// Records the focus, active-descendant and selection events of the application `app_name`
// (its name on the bus), and those of the types in `also` (e.g.
// "object:property-change:accessible-value"), from construction until events()
// (tests/tools/atspi_events.py). `as_screen_reader`: the focus as a screen reader reads it, with
// whether its object then says it is focused and the window it is in (the script's --as-screen-reader).
class AtspiEventLog {
public:
    explicit AtspiEventLog(const std::string& app_name, std::chrono::seconds timeout = std::chrono::seconds(60),
                           const std::vector<std::string>& also = {}, bool as_screen_reader = false);
    ~AtspiEventLog();
    AtspiEventLog(const AtspiEventLog&) = delete;
    AtspiEventLog& operator=(const AtspiEventLog&) = delete;

    // True once the listener is registered (waits up to 10 s).
    bool ready() const { return ready_; }
    // The events come so far, the listener still listening.
    nlohmann::json seen() const;
    // Stops listening and gives the events, each {type, role, name, child}.
    nlohmann::json events();

private:
    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> child_;
    bool ready_ = false;
};

}  // namespace lumorel::test
