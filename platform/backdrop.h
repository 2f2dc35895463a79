#pragma once

class QImage;
class QWindow;

namespace velmora {

// Has the window system paint picture in window from the moment the window is mapped, until the
// window draws its own first frame over it, so the player never sees an empty window. On X11 it
// becomes the window's background pixmap; on other window systems nothing happens. window must
// have been created (QWindow::create), and picture must be its size in device pixels, or nothing
// happens. Main thread.
void backdrop(QWindow& window, const QImage& picture);

// Gives window the plain black background of the window system's own, in place of backdrop()'s
// picture, once the window has drawn a frame of its own: a window that the window manager grows
// (to full screen, before the window can refuse it) then shows black beyond its frame until it
// draws again, rather than the picture tiled across the screen. On X11 the window's background
// pixel; on other window systems nothing happens. window must have been created. Main thread.
void plain(QWindow& window);

} // namespace velmora
