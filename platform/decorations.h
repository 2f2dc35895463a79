#pragma once

class QWindow;

namespace velmora {

// Asks the window manager for a window of one size with its title bar: the window menu, minimise
// and close, and neither resizing nor maximise, as functions and as decorations. On X11 the
// window's _MOTIF_WM_HINTS say so; Qt's own hints always offer the resize function and its
// handles, which some window managers take as leave to offer maximise as well. Where a window
// manager draws a button of its theme whatever the hints say (Openbox draws the maximise button
// of its title layout, disabled), it stays. On other window systems (Wayland, offscreen)
// nothing happens. window must have been created (QWindow::create); set again whenever Qt has
// written its own hints (a change of the window's flags). Main thread.
void decorate(QWindow& window);

} // namespace velmora
