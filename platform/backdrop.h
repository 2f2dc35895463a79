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

} // namespace velmora
