#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The main of the tests of the platform and the controller. The Model posts to the application's
// event loop, and the platform asks QGuiApplication for the keyboard; the offscreen platform
// needs no display. Settings and data go to a throwaway home, so no test touches the user's own.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
