/*
 * Brings a window of a given process to the front on X11 by asking the window manager. It opens a
 * display connection of its own, reads the root window's client list, compares each listed
 * window's process id with the wanted one and sends an activation request for the first match.
 * Both reads go through one helper that copies a property's items out of Xlib's memory. Without an
 * X11 session, a display, a client list or a match, the call returns having requested nothing.
 */
#include "platform/linux_platform.h"

#include <QGuiApplication>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <vector>

namespace velmora {

namespace {

using Display = std::unique_ptr<::Display, decltype(&XCloseDisplay)>;

// The 32-bit-format items of a window property (delivered as longs by Xlib), or nothing.
std::optional<std::vector<unsigned long>> property(::Display* display, Window window, Atom name,
                                                   Atom type) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // length is in 32-bit units: up to 16 Mi windows is more than any desktop lists.
    if (XGetWindowProperty(display, window, name, 0, 1L << 24, False, type, &actualType,
                           &actualFormat, &count, &remaining, &data) != Success)
        return std::nullopt;
    // Xlib allocates the buffer, so it is released on every return below, a mismatched type
    // included.
    const std::unique_ptr<unsigned char, decltype(&XFree)> owner(data, &XFree);
    // Success alone proves little: a property that is not set also reports it, with actualType
    // None.
    if (!data || actualType != type || actualFormat != 32)
        return std::nullopt;
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    return std::vector<unsigned long>(items, items + count);
}

} // namespace

void LinuxPlatform::activate(const Process& process) {
    if (QGuiApplication::platformName() != u"xcb")
        return;
    const Display display(XOpenDisplay(nullptr), &XCloseDisplay);
    if (!display)
        return;
    const Window root = DefaultRootWindow(display.get());
    const Atom clientList = XInternAtom(display.get(), "_NET_CLIENT_LIST", False);
    const Atom windowPid = XInternAtom(display.get(), "_NET_WM_PID", False);
    const Atom activeWindow = XInternAtom(display.get(), "_NET_ACTIVE_WINDOW", False);

    const std::optional<std::vector<unsigned long>> windows =
        property(display.get(), root, clientList, XA_WINDOW);
    if (!windows)
        return;
    for (const unsigned long window : *windows) {
        const std::optional<std::vector<unsigned long>> pid =
            property(display.get(), window, windowPid, XA_CARDINAL);
        // A window that carries no process id cannot be matched and is passed over.
        if (!pid || pid->empty() || static_cast<std::int64_t>(pid->front()) != process.pid)
            continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = activeWindow;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // source indication: a pager, which window managers obey
        event.xclient.data.l[1] = CurrentTime;
        event.xclient.data.l[2] = None; // the requestor's currently active window: none of ours
        // Sent to the root window with these masks because that is where a window manager listens;
        // the window to activate is named inside the event.
        XSendEvent(display.get(), root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XFlush(display.get());
        // One request is enough: of several windows of the process, the first in the list is
        // chosen.
        return;
    }
}

} // namespace velmora
