#include "platform/toolkit_errors.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <gdk/gdkx.h>
#endif

namespace lumorel::platform {

#ifdef GDK_WINDOWING_X11
namespace {

XErrorHandler toolkit_x_errors = nullptr;

// Once a tray icon's tooltip is set, the toolkit looks for a tooltip under the pointer, down to
// windows of other programs; when the icon is added anew that reaches the old icon's socket just
// as the notification area destroys it, and the toolkit's handler would end the program on the
// BadWindow of that lookup. A window gone meanwhile is no fault: that error alone is passed over.
int x_error(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow && error->request_code == X_TranslateCoords) return 0;
    return toolkit_x_errors ? toolkit_x_errors(display, error) : 0;
}

}  // namespace
#endif

void pass_over_lookups_of_gone_windows() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (toolkit_x_errors || !display || !GDK_IS_X11_DISPLAY(display)) return;
    toolkit_x_errors = XSetErrorHandler(x_error);
#endif
}

}  // namespace lumorel::platform
