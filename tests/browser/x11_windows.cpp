/*
 * Finds the viewable direct children of the root window whose _NET_WM_PID is in the given list and
 * sends each a WM_DELETE_WINDOW client message, so the owning program can run its own closing
 * steps. One display connection serves the whole call and is closed before the count is returned.
 */
#include "tests/browser/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>

namespace tallyfern::test {

int close_windows_of(const std::vector<int>& pids) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    // With only-if-exists set, None means no client has ever named this property, so the window
    // search is skipped and the answer is 0.
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window root_return = 0;
    Window parent_return = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int sent = 0;
    if (pid_atom != None && XQueryTree(display, DefaultRootWindow(display), &root_return,
                                       &parent_return, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            const bool has_pid =
                XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                                   &format, &items, &after, &data) == Success &&
                data && items == 1;
            // Xlib returns 32-bit property items as C longs, hence the cast; the value is copied
            // out before the buffer is freed.
            const long pid = has_pid ? *reinterpret_cast<long*>(data) : 0;
            if (data) XFree(data);
            if (!has_pid || std::find(pids.begin(), pids.end(), pid) == pids.end()) continue;
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes) ||
                attributes.map_state != IsViewable) {
                continue;
            }
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(delete_window);
            event.xclient.data.l[1] = CurrentTime;
            // An empty event mask delivers the message to the client that created the window. The
            // count means requests sent, not windows closed.
            if (XSendEvent(display, children[i], False, NoEventMask, &event)) ++sent;
        }
    }
    if (children) XFree(children);
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

}  // namespace tallyfern::test
