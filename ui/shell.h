#pragma once

#include <QQuickView>

#include <memory>

namespace velmora {

class Model;

// The launcher's one window: a LauncherView bound to model (observed, not owned; model must
// outlive the window), titled "Velmora" with the launcher's icon, fixed at 840 × 488 (or smaller,
// the whole view at the scale fitting() gives, on a screen it would not fit) with the window
// manager's title bar and close button but no maximise and no resizing, in the dark
// appearance, its title bar too where the window manager has a dark variant. Full screen and
// maximised are refused as resizing is: whoever asks for them (a window manager's menu may still
// offer them), the window goes back to its normal state at its one size. It calls model.start()
// before its first frame is drawn, so the frame shows the attempt that begins; it is hidden while
// the Model watches the game's first seconds, and shown and raised again when they end with the
// launcher still running.
// Throws std::runtime_error with QML's messages when the view cannot be made, which only a broken
// build causes: the view is compiled into the program. Main thread; needs a QGuiApplication.
[[nodiscard]] std::unique_ptr<QQuickView> launcherWindow(Model& model);

// The largest scale, at most 1, at which a window of size, with room for the window manager's
// frame around it, fits the available geometry of a screen (both in device-independent pixels).
[[nodiscard]] double fitting(const QSizeF& size, const QRect& available);

// Brings window to the front and asks for the keyboard, restoring it first when minimised: what a
// launcher started a second time shows the player. The window manager may still only mark the
// window as wanting attention. Main thread.
void raise(QWindow& window);

} // namespace velmora
