#pragma once

#include "controller/model.h"

#include <QObject>
#include <QtQml/qqml.h>

namespace velmora {

// The controller's Model as the QML type Model, so that the view's `required property Model
// model` is typed. QML cannot make one: the application shell owns the only Model.
struct ModelType {
    Q_GADGET
    QML_FOREIGN(velmora::Model)
    QML_NAMED_ELEMENT(Model)
    QML_UNCREATABLE("The application shell makes the one Model.")
};

} // namespace velmora
