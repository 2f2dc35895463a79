#include "ui/shell.h"

#include "controller/model.h"
#include "engine/format/names.h"
#include "platform/backdrop.h"
#include "platform/darken.h"
#include "platform/decorations.h"
#include "ui/pointer.h"

#include <QIcon>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScreen>
#include <QStringList>

#include <algorithm>
#include <stdexcept>

namespace velmora {

namespace {

// Room kept beside the window on its screen for the window manager's frame and title bar, in
// device-independent pixels: their size is known only once the window is mapped.
constexpr QMargins frame(8, 40, 8, 8);

} // namespace

double fitting(const QSizeF& size, const QRect& available) {
    const QRect inside = available.marginsRemoved(frame);
    if (size.isEmpty() || inside.isEmpty())
        return 1;
    return std::min({1.0, inside.width() / size.width(), inside.height() / size.height()});
}

namespace {

// A window larger than its screen (a small screen, or a large scale factor) is drawn smaller, all
// of it at one scale, so that its buttons and its title bar stay in sight; its one size is then
// its minimum and its maximum.
void fit(QQuickView& view) {
    QQuickItem& root = *view.rootObject();
    const double scale = fitting(root.size(), view.screen()->availableGeometry());
    if (scale < 1) {
        root.setTransformOrigin(QQuickItem::TopLeft);
        root.setScale(scale);
    }
    const QSize size = (root.size() * scale).toSize();
    view.resize(size);
    view.setMinimumSize(size);
    view.setMaximumSize(size);
}

// What the window asks of the window system before it is shown.
void prepare(QQuickView& view) {
    // The first frame, drawn before the window is shown and handed to the window system, which
    // paints it from the moment the window appears: the scene's own first frame takes a while
    // (the graphics context, the picture's texture), and until then the window would be black.
    // Qt 6.4 draws a window that is not yet shown at one pixel a point whatever the screen's
    // scale, so on a scaled screen the grab is no picture of the window and is left out.
    view.create();
    if (qFuzzyCompare(view.devicePixelRatio(), 1.0))
        backdrop(view, view.grabWindow());
    darken(view);
    decorate(view);
    // Once the scene has drawn a frame of its own the picture is of no more use as the window's
    // background, and a window manager that grows the window (to full screen, before it is put
    // back) would show it tiled across the screen until the scene draws again.
    QObject::connect(
        &view, &QQuickWindow::frameSwapped, &view, [window = &view] { plain(*window); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
}

// The window has one size, but a window manager may still offer full screen or maximise in its
// menu (xfwm4 does) and grow the window to the screen with the picture pinned to one corner.
// Queued, so that the window goes back once the change it answers is complete.
void refuseLarger(QQuickView& view) {
    QObject::connect(
        &view, &QWindow::windowStateChanged, &view,
        [window = &view] {
            constexpr Qt::WindowStates larger = Qt::WindowMaximized | Qt::WindowFullScreen;
            const Qt::WindowStates states = window->windowStates();
            if (!(states & larger))
                return;
            window->setWindowStates(states & ~larger);
            window->resize(window->minimumSize());
        },
        Qt::QueuedConnection);
}

} // namespace

std::unique_ptr<QQuickView> launcherWindow(Model& model) {
    auto view = std::make_unique<QQuickView>();
    view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    view->setTitle(QString::fromUtf8(gameName.data(), static_cast<qsizetype>(gameName.size())));
    view->setIcon(QIcon(QStringLiteral(":/velmora/icon.png")));
    // The window manager's decorations stay, so the player can move and close the window; there
    // is no maximise button, and minimum = maximum size keeps its edges from resizing it.
    view->setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    view->setColor(Qt::black);
    view->setResizeMode(QQuickView::SizeViewToRootObject);
    view->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&model)}});
    view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Velmora/LauncherView.qml")));
    if (view->status() != QQuickView::Ready) {
        QStringList messages;
        for (const QQmlError& error : view->errors())
            messages << error.toString();
        throw std::runtime_error(messages.join(QStringLiteral("; ")).toStdString());
    }
    trackPointer(*view);
    // The automatic attempt begins before the first frame is drawn, so that a window that will
    // check for updates shows it from the start, not "Ready to play" for its first moments.
    model.start();
    fit(*view);
    prepare(*view);
    refuseLarger(*view);

    // Hidden while the launcher watches the game's first seconds, and back, in front, when the
    // game ended in them.
    QObject::connect(&model, &Model::watchingChanged, view.get(), [&model, window = view.get()] {
        if (model.watching()) {
            window->hide();
        } else if (!window->isVisible()) {
            window->show();
            raise(*window);
        }
    });
    return view;
}

void raise(QWindow& window) {
    if (window.windowStates().testFlag(Qt::WindowMinimized))
        window.showNormal();
    window.raise();
    window.requestActivate();
}

} // namespace velmora
