#include "platform/darken.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string_view>

namespace velmora {

namespace {

// xcb's replies and errors are malloc'ed, and freed by their receiver.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

} // namespace

void darken(QWindow& window) {
    // The offscreen platform answers for X11 too, without a display.
    if (QGuiApplication::platformName() != u"xcb")
        return;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;

    // Both names are asked for before either answer is awaited: one round trip to the server.
    constexpr std::string_view names[] = {"_GTK_THEME_VARIANT", "UTF8_STRING"};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i)
        cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(names[i].size()),
                                     names[i].data());
    // Every reply is collected, also after one failed, so none is left waiting in the connection.
    xcb_atom_t atoms[std::size(names)];
    bool known = true;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        xcb_generic_error_t* failed = nullptr;
        const Reply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(connection, cookies[i], &failed), &std::free);
        const Reply<xcb_generic_error_t> error(failed, &std::free);
        known = known && reply;
        atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    if (!known)
        return;

    constexpr std::string_view dark = "dark"; // 8-bit items, without a terminating zero
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE,
                        static_cast<xcb_window_t>(window.winId()), atoms[0], atoms[1], 8,
                        static_cast<std::uint32_t>(dark.size()), dark.data());
    xcb_flush(connection);
}

} // namespace velmora
