// X11 requests a test makes as the desktop would.
//   x11_window close WINDOW   asks the window to close, as a window manager does when the user
//                             closes it (WM_DELETE_WINDOW)
//   x11_window destroy WINDOW destroys the window, as the display server does with the windows
//                             docked in a socket that goes
//   x11_window tray-owner     exits 0 when the screen has a notification area (an owner of its
//                             _NET_SYSTEM_TRAY_S<screen> selection), else 1
//   x11_window docked PID     prints "WINDOW X Y WIDTH HEIGHT" (root coordinates) for each shown
//                             window of process PID that sits inside another window
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long window_pid(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data && items == 1 && format == 32)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

// Children of `w` at any depth; those of `pid` below the root's own children are printed.
void find_docked(Display* d, Window root, Window w, long pid, int depth) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        Window c = children[i];
        XWindowAttributes a;
        if (depth > 0 && window_pid(d, c) == pid && XGetWindowAttributes(d, c, &a) && a.map_state == IsViewable) {
            int x = 0, y = 0;
            Window ignored;
            if (!XTranslateCoordinates(d, c, root, 0, 0, &x, &y, &ignored)) continue;
            std::printf("%lu %d %d %d %d\n", static_cast<unsigned long>(c), x, y, a.width, a.height);
        }
        find_docked(d, root, c, pid, depth + 1);
    }
    if (children) XFree(children);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 3;
    const std::string command = argv[1];
    int status = 2;
    if (command == "close" && argc == 3) {
        Window w = std::strtoul(argv[2], nullptr, 0);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        status = XSendEvent(d, w, False, NoEventMask, &e) ? 0 : 1;
    } else if (command == "destroy" && argc == 3) {
        // One gone already is no failure.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XDestroyWindow(d, std::strtoul(argv[2], nullptr, 0));
        status = 0;
    } else if (command == "tray-owner" && argc == 2) {
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
        status = XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None ? 0 : 1;
    } else if (command == "docked" && argc == 3) {
        // A window that goes while it is looked at (an icon added anew) is passed over: every
        // request of the walk tells its failure.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        Window root = DefaultRootWindow(d);
        find_docked(d, root, root, std::strtol(argv[2], nullptr, 10), 0);
        status = 0;
    }
    XSync(d, False);
    XCloseDisplay(d);
    return status;
}
