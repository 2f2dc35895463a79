#include "shell.h"

#include "model.h"

#include <QIcon>
#include <QQmlEngine>
#include <QQuickItem>
#include <QStringList>

#include <stdexcept>

namespace velmora {

std::unique_ptr<QQuickView> window(Model& model) {
    auto view = std::make_unique<QQuickView>();
    view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    view->setTitle(QStringLiteral("Velmora"));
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
    const QSize size = view->rootObject()->size().toSize();
    view->resize(size);
    view->setMinimumSize(size);
    view->setMaximumSize(size);

    QObject::connect(view.get(), &QWindow::visibleChanged, &model, [&model](bool visible) {
        if (visible)
            model.start();
    });
    return view;
}

} // namespace velmora
