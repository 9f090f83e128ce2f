#include "platform/toolkit_errors.hpp"

#include <functional>
#include <string_view>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gtk/gtkx.h>
#endif

#include "core/log.hpp"
#ifdef GDK_WINDOWING_X11
#include <algorithm>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <gdk/gdkx.h>

// Xlib's hook on the way from an error on the wire to its handler (its extension interface,
// declared in Xlibint.h, whose macros would reach the sources compiled with this one).
extern "C" Bool (*XESetWireToError(Display*, int, Bool (*)(Display*, XErrorEvent*, xError*)))(Display*, XErrorEvent*,
                                                                                              xError*);
#endif

namespace lumorel::platform {

#ifdef GDK_WINDOWING_X11
namespace {

// The toolkit ends the program on a display error unless one of its traps covers the request.
// While a trap is pushed the toolkit's own handler is in place, and the requests made then are
// the trap's. The error of a request made outside a trap may arrive while one is pushed for a
// later request, and the toolkit's handler ends the program on it: so an error about a gone
// window is weighed on its way from the wire, before any handler, by the request it answers.

XErrorHandler toolkit_x_errors = nullptr;
int (*previous_after_request)(Display*) = nullptr;

// The serials of requests made while a toolkit trap was pushed, and not yet answered: spans
// from first to last, the newest one still growing while the trap is pushed.
struct TrappedRequests {
    unsigned long first, last;
};
std::vector<TrappedRequests> trapped;
bool trap_was_pushed = false;
unsigned long last_request = 0;

// The handler while no toolkit trap is pushed: the toolkit's, which also knows the traps popped
// before their errors came.
int x_error(Display* display, XErrorEvent* error) { return toolkit_x_errors ? toolkit_x_errors(display, error) : 0; }

// Whether a toolkit trap is pushed now: its handler has taken the place of x_error.
bool trap_pushed() {
    const XErrorHandler current = XSetErrorHandler(x_error);
    if (current != x_error) XSetErrorHandler(current);
    return current != x_error;
}

// Called by Xlib after each call that made requests, the last of them `serial`.
int after_request(Display* display) {
    const unsigned long serial = NextRequest(display) - 1;
    const unsigned long answered = LastKnownRequestProcessed(display);
    std::erase_if(trapped, [answered](const TrappedRequests& span) { return span.last <= answered; });
    const bool pushed = trap_pushed();
    if (pushed && trap_was_pushed && !trapped.empty())
        trapped.back().last = serial;
    else if (pushed)
        trapped.push_back({last_request + 1, serial});
    trap_was_pushed = pushed;
    last_request = serial;
    return previous_after_request ? previous_after_request(display) : 0;
}

// For BadWindow and BadDrawable: false drops the error. Another program destroys its windows
// when it likes (the notification area its own, and with its sockets the icon's windows docked
// there) while requests about them are on the way: outside a trap that is no fault.
Bool keep_gone_window_error(Display*, XErrorEvent* error, xError*) {
    return std::any_of(trapped.begin(), trapped.end(), [serial = error->serial](const TrappedRequests& span) {
        return span.first <= serial && serial <= span.last;
    });
}

}  // namespace
#endif

void pass_over_errors_of_gone_windows() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (toolkit_x_errors || !display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = gdk_x11_display_get_xdisplay(display);
    toolkit_x_errors = XSetErrorHandler(x_error);
    last_request = NextRequest(x) - 1;
    previous_after_request = XSetAfterFunction(x, after_request);
    // A window that is gone: BadWindow, or BadDrawable from a request that takes it as a drawable.
    XESetWireToError(x, BadWindow, keep_gone_window_error);
    XESetWireToError(x, BadDrawable, keep_gone_window_error);
#endif
}

#ifdef GDK_WINDOWING_X11
namespace {

const char* const kKeptIconWindow = "lumorel-kept-icon-window";

// The toolkit destroys a top-level window whose display window another program destroyed unless
// a handler of its destroy event takes it: the icon's window is kept, for the icon to destroy.
gboolean on_icon_window_gone(GtkWidget*, GdkEvent*, gpointer data) {
    auto* gone = static_cast<std::function<void()>*>(data);
    if (*gone) {
        std::function<void()> once = std::move(*gone);
        *gone = nullptr;
        once();
    }
    return TRUE;
}

XIOErrorHandler toolkit_io_errors = nullptr;

int on_lost_connection(Display* display) {
    LOG_ERROR("[display] The connection to the display was closed from outside; the program ends");
    return toolkit_io_errors ? toolkit_io_errors(display) : 1;
}

}  // namespace
#endif

void keep_icon_windows_whose_socket_goes(std::function<void()> gone) {
#ifdef GDK_WINDOWING_X11
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        auto* widget = static_cast<GtkWidget*>(w->data);
        // The icon's window is a plug of the area's socket ("GtkTrayIcon").
        if (!GTK_IS_PLUG(widget) || g_object_get_data(G_OBJECT(widget), kKeptIconWindow)) continue;
        if (std::string_view(G_OBJECT_TYPE_NAME(widget)) != "GtkTrayIcon") continue;
        g_object_set_data(G_OBJECT(widget), kKeptIconWindow, widget);
        g_signal_connect_data(widget, "destroy-event", G_CALLBACK(on_icon_window_gone),
                              new std::function<void()>(gone),
                              [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                              GConnectFlags(0));
    }
    g_list_free(windows);
#else
    (void)gone;
#endif
}

void log_lost_display_connection() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (toolkit_io_errors || !display || !GDK_IS_X11_DISPLAY(display)) return;
    toolkit_io_errors = XSetIOErrorHandler(on_lost_connection);
#endif
}

}  // namespace lumorel::platform
