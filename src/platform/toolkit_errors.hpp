// The toolkit's handling of errors the display reports.
#pragma once

#include <functional>

namespace lumorel::platform {

// From now on an error about a window that no longer exists (another program destroyed it: the
// notification area its own, or the icon's window docked in a socket it took down) is passed
// over, whatever the request, instead of ending the program, unless the request was made under
// one of the toolkit's traps, which still sees it. Every other display error still goes to the
// toolkit. Call on the UI thread once the toolkit is up; again does nothing.
void pass_over_errors_of_gone_windows();

// The toolkit's windows of the notification-area icons shown so far, each docked in a socket of
// the area, are kept when another program destroys their socket (and with it their window):
// otherwise the toolkit frees them while the icon still holds them, and the icon's removal then
// calls on freed objects. `gone` runs on the UI thread for each such window, at most once; the
// icon is to be removed and added anew. Call on the UI thread after each icon is shown.
void keep_icon_windows_whose_socket_goes(std::function<void()> gone);

// A display connection closed from outside (the display server ended, or another program killed
// this one's connection) writes one line to the log before the toolkit ends the program. Call on
// the UI thread once the toolkit is up; again does nothing.
void log_lost_display_connection();

}  // namespace lumorel::platform
