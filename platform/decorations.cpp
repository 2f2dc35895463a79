/*
 * Replaces the window's Motif hints with a fixed set of five 32-bit words, leaving the window as
 * it was when there is no connection or atom.
 */
#include "platform/decorations.h"

#include "platform/x11.h"

#include <QWindow>

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

namespace {

// The Motif window manager hints, as the property holds them: flags, functions, decorations,
// input mode, status.
enum : std::uint32_t {
    // These bits mark which of the later words count; input mode and status stay unmarked and
    // zero.
    functionsGiven = 1U << 0,
    decorationsGiven = 1U << 1,
};
// Bit 0 is left out on purpose: in Motif hints it means all functions, and turns the other bits
// into exceptions.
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
    xcb_connection_t* connection = x11Connection();
    if (!connection)
        return;
    const std::optional<std::vector<xcb_atom_t>> atom = atoms(connection, {"_MOTIF_WM_HINTS"});
    if (!atom)
        return;
    // The words come to 3, 44, 58, 0 and 0.
    const std::array<std::uint32_t, 5> hints = {functionsGiven | decorationsGiven,
                                                move | minimise | close,
                                                border | title | menu | minimiseButton, 0, 0};
    // The property's type is the same atom as its name.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE,
                        static_cast<xcb_window_t>(window.winId()), atom->front(), atom->front(), 32,
                        static_cast<std::uint32_t>(hints.size()), hints.data());
    xcb_flush(connection);
}

} // namespace velmora
