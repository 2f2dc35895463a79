#pragma once

#include <xcb/xcb.h>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

// What the window's requests to an X11 window manager share.
namespace velmora {

// The X server's connection of this application; nothing when its windows are not on X11 (the
// offscreen platform answers for X11 too, without a display).
[[nodiscard]] xcb_connection_t* x11Connection();

// The atoms of names, in their order, each interned on connection; nothing when the server
// refused one. All are asked for before any answer is awaited: one round trip to the server.
[[nodiscard]] std::optional<std::vector<xcb_atom_t>>
atoms(xcb_connection_t* connection, std::initializer_list<std::string_view> names);

} // namespace velmora
