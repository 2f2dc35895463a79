#include "platform/x11.h"

#include <QGuiApplication>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace velmora {

xcb_connection_t* x11Connection() {
    if (QGuiApplication::platformName() != u"xcb")
        return nullptr;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

std::optional<std::vector<xcb_atom_t>> atoms(xcb_connection_t* connection,
                                             std::initializer_list<std::string_view> names) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const std::string_view name : names)
        cookies.push_back(
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    // Every reply is collected, also after one failed, so none is left waiting in the connection.
    // xcb's replies and errors are malloc'ed, and freed by their receiver.
    std::vector<xcb_atom_t> found;
    bool known = true;
    for (const xcb_intern_atom_cookie_t cookie : cookies) {
        xcb_generic_error_t* failed = nullptr;
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection, cookie, &failed), &std::free);
        const std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(failed, &std::free);
        known = known && reply;
        found.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
    if (!known)
        return std::nullopt;
    return found;
}

} // namespace velmora
