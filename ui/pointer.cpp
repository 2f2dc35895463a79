/*
 * Follows the mouse through an event filter on the window and writes each position to the root
 * item's "pointer" property, clearing it when the pointer leaves.
 */
#include "ui/pointer.h"

#include <QEnterEvent>
#include <QEvent>
#include <QMouseEvent>
#include <QObject>
#include <QQuickItem>
#include <QQuickView>
#include <QVariant>

namespace velmora {

namespace {

// Watches the window's own events; owned by the window.
class PointerWatch : public QObject {
  public:
    explicit PointerWatch(QQuickView& view) : QObject(&view), view_(view) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Enter:
            place(static_cast<QEnterEvent*>(event)->position());
            break;
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            place(static_cast<QMouseEvent*>(event)->position());
            break;
        case QEvent::Leave:
            // An invalid QVariant arrives in QML as undefined.
            if (QQuickItem* root = view_.rootObject())
                root->setProperty("pointer", QVariant());
            break;
        default:
            break;
        }
        // The base class returns false, so the event still reaches the window; this filter only
        // observes.
        return QObject::eventFilter(watched, event);
    }

  private:
    void place(QPointF at) {
        // The root item is null until the view has loaded its source, so it is looked up each
        // time.
        if (QQuickItem* root = view_.rootObject())
            root->setProperty("pointer", at);
    }

    QQuickView& view_;
};

} // namespace

void trackPointer(QQuickView& view) {
    view.installEventFilter(new PointerWatch(view));
}

} // namespace velmora
