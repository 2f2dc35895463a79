#include <QGuiApplication>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

// Under the sanitizers only. Qt Quick's software renderer keeps the first window's picture (the
// decoded image, its pixmap and its texture, which refer to one another) in its process-wide
// render context and never frees it: one image per process, owned by Qt. The suppressions match
// deep in the stack, which takes the exact unwinder.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:QQuickImage::updatePaintNode\n"
           "leak:QQuickImageBase::loadPixmap\n";
}

// The window's tests run without a display, on the offscreen platform, and draw with Qt Quick's
// software renderer so that grabbed pixels do not depend on a graphics driver.
int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
