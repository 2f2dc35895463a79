#pragma once

class QQuickView;

namespace velmora {

// Keeps the property "pointer" of view's root item at where the mouse pointer is in the window,
// in the window's coordinates, and undefined while it is outside. The window sees every move and
// press, also while a control holds the mouse, and before any item does; the toolkit's own hover
// of an item, in contrast, changes only when the pointer moves, so an item that appears or moves
// under a pointer that stands still keeps the look it had. Main thread.
void trackPointer(QQuickView& view);

} // namespace velmora
