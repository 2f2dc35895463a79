/*
 * Resolves two atoms in one call and replaces a text property of the window, which stays untouched
 * when the connection or the atoms are unavailable.
 */
#include "platform/darken.h"

#include "platform/x11.h"

#include <QWindow>

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora {

void darken(QWindow& window) {
    xcb_connection_t* connection = x11Connection();
    if (!connection)
        return;
    const std::optional<std::vector<xcb_atom_t>> named =
        atoms(connection, {"_GTK_THEME_VARIANT", "UTF8_STRING"});
    if (!named)
        return;

    constexpr std::string_view dark = "dark"; // 8-bit items, without a terminating zero
    // The first atom names the property and the second its type; with 8-bit items the length
    // counts bytes, here 4.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE,
                        static_cast<xcb_window_t>(window.winId()), (*named)[0], (*named)[1], 8,
                        static_cast<std::uint32_t>(dark.size()), dark.data());
    xcb_flush(connection);
}

} // namespace velmora
