#pragma once

class QWindow;

namespace velmora {

// Asks the window manager for the dark variant of its title bar and frame, to match the window's
// dark scene. On X11 the window's _GTK_THEME_VARIANT property becomes the UTF8_STRING "dark",
// which the window managers of GTK desktops (xfwm4, Mutter, Metacity) read; on other window
// systems (Wayland, offscreen) nothing happens. window must have been created (QWindow::create);
// set before the window is first shown, since some window managers read it only when they take
// the window on. Main thread.
void darken(QWindow& window);

} // namespace velmora
