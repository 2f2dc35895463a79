#include "launcher.h"

#include <QColor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

TEST(Shell, makesOneFixedWindowWithItsDecorations) {
    Launcher launcher;
    QQuickView& window = *launcher.window;
    EXPECT_EQ(window.title(), QStringLiteral("Velmora"));
    EXPECT_EQ(window.size(), QSize(840, 488));
    EXPECT_EQ(window.minimumSize(), QSize(840, 488));
    EXPECT_EQ(window.maximumSize(), QSize(840, 488));
    EXPECT_TRUE(window.flags().testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(window.flags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(window.flags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(window.flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(QGuiApplication::topLevelWindows().size(), 1);
    EXPECT_EQ(window.rootObject()->property("model").value<Model*>(), &launcher.model);
    // The launcher's own icon, not the toolkit's: the red heart of its gold diamond.
    ASSERT_FALSE(window.icon().isNull());
    const QImage icon = window.icon().pixmap(QSize(128, 128)).toImage();
    EXPECT_EQ(icon.size(), QSize(128, 128));
    EXPECT_EQ(icon.pixelColor(64, 64), QColor(0x8f, 0x29, 0x1c));
}

TEST(Shell, startsOneAttemptWhenTheWindowAppears) {
    {
        SCOPED_TRACE("plain start");
        Launcher launcher(game(), false, "current.vlm");
        EXPECT_TRUE(launcher.model.busy());
        ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.channel.waiting(); }, 10'000));
        // Shown again later: the Model's first start was the only one that counts.
        launcher.window->hide();
        launcher.window->show();
        launcher.model.cancel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.model.busy(); }, 10'000));
        launcher.window->hide();
        launcher.window->show();
        EXPECT_FALSE(launcher.model.busy());
        EXPECT_EQ(launcher.channel.calls("current.vlm"), 1);
    }
    {
        SCOPED_TRACE("--manage");
        Launcher launcher(game(), true);
        EXPECT_FALSE(launcher.model.busy());
        EXPECT_TRUE(launcher.platform.asked.empty());
    }
}

TEST(Shell, closingTheWindowEndsTheEventLoopDuringADownload) {
    Launcher launcher(game(), false, FakeChannel::object("#!/bin/sh\n"));
    ASSERT_TRUE(QGuiApplication::quitOnLastWindowClosed());
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.channel.waiting(); }, 10'000));

    bool closed = false;
    bool gaveUp = false;
    QTimer::singleShot(0, [&] {
        closed = true;
        launcher.window->close();
    });
    QTimer::singleShot(10'000, [&] {
        gaveUp = true;
        QCoreApplication::exit(1);
    });
    EXPECT_EQ(QGuiApplication::exec(), 0);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(gaveUp);
    EXPECT_TRUE(launcher.model.busy()); // the window went, not the attempt: the process ends it
}

// The real program, for what needs no window: --help and --version answer without a display.
TEST(Shell, answersHelpAndVersionWithoutADisplay) {
    struct Case {
        const char* argument;
        const char* output;
    };
    const Case cases[] = {
        {"--help", "Usage: velmora-launcher [--manage]"},
        {"-h", "Usage: velmora-launcher [--manage]"},
        {"--version", "velmora-launcher 1.0\n"},
        {"-v", "velmora-launcher 1.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(VELMORA_LAUNCHER),
                      {QStringLiteral("--manage"), QString::fromUtf8(c.argument)});
        ASSERT_TRUE(process.waitForFinished(30'000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_TRUE(process.readAllStandardOutput().startsWith(c.output));
    }
}

} // namespace
} // namespace velmora::test
