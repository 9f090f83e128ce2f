// A notification area on the test display (Debian's trayer, an XEmbed host of the kind the
// toolkit's icon docks in) and what a test reads of the icons docked there.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace lumorel::test {

// Whether the display has a notification area now.
bool tray_area_present();

class TrayHost {
public:
    // Starts the host at the top left of the screen and waits until it owns the area; throws
    // when it does not.
    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

private:
    void stop();
    pid_t pid_ = -1;
};

// A window of a process docked in the area, in root coordinates.
struct DockedWindow {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
    // The xdotool words that put the pointer on its middle.
    std::string pointer_on() const;
};

// The shown windows of `pid` that sit inside another program's window.
std::vector<DockedWindow> docked_windows(pid_t pid);

// The main window of `pid` once its icon is docked: its shown "Lumorel" window that is not the
// icon (which bears the same name); empty when none comes within 20 seconds.
std::string main_window_of(pid_t pid);

// Asks the window to close, as a window manager does when the user closes it.
void close_window(const std::string& id);

// Destroys the window from another connection, as the display server does with an icon's window
// docked in a socket that goes (a host that ends before it has saved its icons' windows, or
// takes its sockets down first).
void destroy_window(const std::string& id);

// The items of the pop-up menu the application `app_name` shows, as the accessibility bus
// gives them ({role, name, checked}); nullopt when none appears within `timeout`. `pump`
// runs meanwhile (a test whose own menu is read passes its event loop). `menu_name`, when given,
// receives the menu's own name.
std::optional<nlohmann::json> atspi_menu(const std::string& app_name, const std::function<void()>& pump = {},
                                         std::chrono::seconds timeout = std::chrono::seconds(10),
                                         std::string* menu_name = nullptr);

}  // namespace lumorel::test
