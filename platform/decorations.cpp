#include "platform/decorations.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace velmora {

namespace {

// The Motif window manager hints, as the property holds them: flags, functions, decorations,
// input mode, status.
enum : std::uint32_t {
    functionsGiven = 1U << 0,
    decorationsGiven = 1U << 1,
};
enum : std::uint32_t {
    move = 1U << 2,
    minimise = 1U << 3,
    close = 1U << 5,
};
enum : std::uint32_t {
    border = 1U << 1,
    title = 1U << 3,
    menu = 1U << 4,
    minimiseButton = 1U << 5,
};

} // namespace

void decorate(QWindow& window) {
    // The offscreen platform answers for X11 too, without a display.
    if (QGuiApplication::platformName() != u"xcb")
        return;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    constexpr std::string_view name = "_MOTIF_WM_HINTS";
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
    xcb_generic_error_t* failed = nullptr;
    // xcb's replies and errors are malloc'ed, and freed by their receiver.
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, cookie, &failed), &std::free);
    const std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(failed, &std::free);
    if (!atom)
        return;
    const std::array<std::uint32_t, 5> hints = {functionsGiven | decorationsGiven,
                                                move | minimise | close,
                                                border | title | menu | minimiseButton, 0, 0};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE,
                        static_cast<xcb_window_t>(window.winId()), atom->atom, atom->atom, 32,
                        static_cast<std::uint32_t>(hints.size()), hints.data());
    xcb_flush(connection);
}

} // namespace velmora
