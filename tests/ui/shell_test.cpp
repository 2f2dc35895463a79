#include "engine/format/names.h"
#include "tests/support/process.h"
#include "tests/ui/launcher.h"

#include <QByteArray>
#include <QColor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>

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

// A window manager's menu may offer full screen and maximise whatever the window's size hints
// say; the window goes back to its one size, and stays minimised when minimised.
TEST(Shell, refusesFullScreenAndMaximisedButNotMinimised) {
    struct Case {
        const char* name;
        void (*ask)(QWindow&);
        Qt::WindowStates after;
    };
    const Case cases[] = {
        {"full screen", [](QWindow& w) { w.showFullScreen(); }, Qt::WindowNoState},
        {"maximised", [](QWindow& w) { w.showMaximized(); }, Qt::WindowNoState},
        {"both", [](QWindow& w) { w.setWindowStates(Qt::WindowMaximized | Qt::WindowFullScreen); },
         Qt::WindowNoState},
        {"minimised and maximised",
         [](QWindow& w) { w.setWindowStates(Qt::WindowMinimized | Qt::WindowMaximized); },
         Qt::WindowMinimized},
        {"minimised", [](QWindow& w) { w.showMinimized(); }, Qt::WindowMinimized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher;
        QQuickView& window = *launcher.window;
        c.ask(window);
        // The state the window asked for is its own at once; the window system's answer (the
        // screen's size) follows, and the way back after it.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return window.windowStates() == c.after && window.size() == QSize(840, 488); },
            10'000))
            << "states " << window.windowStates().toInt() << ", " << window.width() << " x "
            << window.height();
        // Once back, it stays so.
        QCoreApplication::processEvents();
        EXPECT_EQ(window.windowStates(), c.after);
        EXPECT_EQ(window.size(), QSize(840, 488));
    }
}

TEST(Shell, startsOneAttemptWhenTheWindowAppears) {
    {
        SCOPED_TRACE("plain start");
        Launcher launcher(game(), false, std::string(manifestName));
        EXPECT_TRUE(launcher.model.busy());
        // Its first frame already shows the check, never "Ready to play" and its buttons.
        EXPECT_EQ(launcher.text("stateTitle"), QStringLiteral("Checking for updates"));
        EXPECT_EQ(launcher.buttons(), QStringList{QStringLiteral("cancel")});
        ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.channel.waiting(); }, 10'000));
        // Shown again later: the Model's first start was the only one that counts.
        launcher.window->hide();
        launcher.window->show();
        launcher.model.cancel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.model.busy(); }, 10'000));
        launcher.window->hide();
        launcher.window->show();
        EXPECT_FALSE(launcher.model.busy());
        EXPECT_EQ(launcher.channel.calls(manifestName), 1);
    }
    {
        SCOPED_TRACE("--manage");
        Launcher launcher(game(), true);
        EXPECT_FALSE(launcher.model.busy());
        EXPECT_TRUE(launcher.platform.asked.empty());
    }
}

TEST(Shell, closingTheWindowEndsTheEventLoopDuringADownload) {
    Launcher launcher(game(), false, FakeChannel::object(gameProgram));
    ASSERT_TRUE(QGuiApplication::quitOnLastWindowClosed());
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.channel.waiting(); }, 10'000));

    bool closed = false;
    bool gaveUp = false;
    // Both timers go with the test: a shot still pending must not fire into a later test.
    const QObject scope;
    QTimer::singleShot(0, &scope, [&] {
        closed = true;
        launcher.window->close();
    });
    QTimer::singleShot(10'000, &scope, [&] {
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

// A program run to its end, its standard output.
QString output(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(10'000))
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// An X server of the test's own, Xvfb, ended with the test.
// -noreset: by default an X server resets whenever its last client leaves, and drops every
// connection that arrives while it does. Each probe below and each look of mapped() is such a
// last client, so a launcher whose connection came during one of those resets was told "could not
// connect to display"; on a loaded two-core machine, one start in ten. -displayfd: the server
// takes the first display whose socket no other server holds, so tests that run at once each
// have their own.
// screen: its one screen's width, height and depth.
class XServer {
  public:
    explicit XServer(const QString& screen = QStringLiteral("1024x768x24")) {
        server_.start(QStringLiteral("Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"),
                       QStringLiteral("-noreset"), QStringLiteral("-screen"), QStringLiteral("0"),
                       screen, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!server_.waitForStarted(10'000)) {
            failure_ = "Xvfb did not start";
            return;
        }
        // Xvfb writes the number of the display it took once it is ready.
        if (!QTest::qWaitFor([&] { return server_.canReadLine(); }, 10'000)) {
            failure_ = "Xvfb named no display";
            return;
        }
        display_ = u':' + QString::fromUtf8(server_.readLine()).trimmed();
        // And it answers a client before the launcher is started on it.
        QProcessEnvironment probe = QProcessEnvironment::systemEnvironment();
        probe.insert(QStringLiteral("DISPLAY"), display_);
        if (!QTest::qWaitFor(
                [&] {
                    QProcess info;
                    info.setProcessEnvironment(probe);
                    info.start(QStringLiteral("xdpyinfo"), {});
                    return info.waitForFinished(5'000) &&
                           info.exitStatus() == QProcess::NormalExit && info.exitCode() == 0;
                },
                20'000))
            failure_ = "Xvfb on " + display_.toStdString() +
                       " does not answer: " + server_.readAllStandardError().toStdString();
    }
    ~XServer() {
        server_.terminate();
        server_.waitForFinished(10'000);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Empty once the server answers; else what went wrong.
    [[nodiscard]] const std::string& failure() const { return failure_; }

    // The environment of a launcher on this server, with its data, settings and runtime folder
    // (where its socket lies, and stays when the launcher is killed) under home.
    [[nodiscard]] QProcessEnvironment environment(const TempDir& home) const {
        std::filesystem::create_directory(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                           QString::fromStdString((home / "run").string()));
        environment.insert(QStringLiteral("DISPLAY"), display_);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"),
                           QString::fromStdString((home / "data").string()));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           QString::fromStdString((home / "config").string()));
        return environment;
    }

  private:
    QProcess server_;
    QString display_;
    std::string failure_;
};

// Starts launcher, set up for an X server, with "--manage", and waits until its window is mapped
// while it runs: true when it was. Polled as fast as the tools go, so the first look after the
// window is mapped is the one that counts. Bounded by a minute, since a loaded two-core machine
// can take long to start Qt and the scene; a launcher that ended ends the wait at once.
bool mapped(QProcess& launcher) {
    launcher.start(QStringLiteral(VELMORA_LAUNCHER), {QStringLiteral("--manage")});
    if (!launcher.waitForStarted(10'000)) {
        ADD_FAILURE() << "the launcher did not start";
        return false;
    }
    const QProcessEnvironment environment = launcher.processEnvironment();
    return QTest::qWaitFor(
               [&] {
                   return launcher.state() != QProcess::Running ||
                          output(QStringLiteral("xwininfo"),
                                 {QStringLiteral("-name"), QStringLiteral("Velmora")}, environment)
                              .contains(QStringLiteral("IsViewable"));
               },
               60'000) &&
           launcher.state() == QProcess::Running;
}

// The real launcher with "--manage" on server, with data, settings and runtime folders of its
// own and the variables of more in its environment, started as mapped() starts it.
struct OnScreen {
    explicit OnScreen(const XServer& server, const QProcessEnvironment& more = {})
        : environment(server.environment(home)) {
        QProcessEnvironment all = environment;
        for (const QString& name : more.keys())
            all.insert(name, more.value(name));
        launcher.setProcessEnvironment(all);
        shown = mapped(launcher);
        running = launcher.state() == QProcess::Running;
    }
    // Ends the launcher; what it said.
    QByteArray end() {
        launcher.kill();
        launcher.waitForFinished(10'000);
        return launcher.readAllStandardError();
    }

    TempDir home;
    const QProcessEnvironment environment;
    QProcess launcher;
    bool shown = false;
    bool running = false; // when mapped() was done
};

// The real launcher on an X server of its own: the window shows its picture from the moment the
// X server maps it, not a black window until the scene has drawn its first frame.
TEST(Shell, showsItsPictureFromTheMomentItAppears) {
    const XServer server;
    ASSERT_TRUE(server.failure().empty()) << server.failure();
    OnScreen on(server);
    const QString mean =
        output(QStringLiteral("import"),
               {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                QStringLiteral("840x488+0+0"), QStringLiteral("-format"),
                QStringLiteral("%[fx:mean]"), QStringLiteral("info:")},
               on.environment);
    const QByteArray said = on.end();

    ASSERT_TRUE(on.shown) << (on.running ? "the window was not mapped within a minute"
                                         : "the launcher ended before its window was mapped")
                          << "; its standard error: " << said.toStdString();
    // The picture under its shades averages about 0.08 of white; a black window is 0.
    EXPECT_GT(mean.toDouble(), 0.04) << mean.toStdString();
}

// The window's size on the X server, in pixels, as xwininfo tells it; empty when it tells none.
QSize onScreen(const QProcessEnvironment& environment) {
    const QString info = output(QStringLiteral("xwininfo"),
                                {QStringLiteral("-name"), QStringLiteral("Velmora")}, environment);
    const QRegularExpression width(QStringLiteral("Width: (\\d+)"));
    const QRegularExpression height(QStringLiteral("Height: (\\d+)"));
    const QRegularExpressionMatch across = width.match(info);
    const QRegularExpressionMatch down = height.match(info);
    if (!across.hasMatch() || !down.hasMatch())
        return {};
    return {across.captured(1).toInt(), down.captured(1).toInt()};
}

// At twice the scale the window is 1680 × 976 pixels: on a screen of 1280 × 800 it is drawn
// smaller, all of it at one scale, the largest that fits with room for a title bar; on a screen
// of 2560 × 1600 it keeps its size.
TEST(Shell, fitsTheScreenItOpensOn) {
    if (!onPath("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb): the window's size on a "
                        "screen of a given size can be seen only on an X server";
    struct Case {
        const char* screen;
        QSize size; // of the window, in pixels
    };
    // 1280 × 800 at twice the scale is 640 × 400; less the room for the frame, 624 × 352, which
    // the window's 840 × 488 fit at 352 / 488: 606 × 352, twice that in pixels.
    const Case cases[] = {
        {"1280x800x24", QSize(1212, 704)},
        {"2560x1600x24", QSize(1680, 976)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        const XServer server(QString::fromUtf8(c.screen));
        ASSERT_TRUE(server.failure().empty()) << server.failure();
        QProcessEnvironment twice;
        twice.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
        OnScreen on(server, twice);
        const QSize size = onScreen(on.environment);
        // The picture is drawn across the whole window, to its far corner, once the scene has
        // drawn its first frame: at a scale the window shows no picture before it.
        QString mean;
        const bool drawn = QTest::qWaitFor(
            [&] {
                mean = output(QStringLiteral("import"),
                              {QStringLiteral("-window"), QStringLiteral("root"),
                               QStringLiteral("-crop"),
                               QStringLiteral("%1x%2+%3+%4")
                                   .arg(size.width() / 4)
                                   .arg(size.height() / 4)
                                   .arg(size.width() * 3 / 4)
                                   .arg(size.height() * 3 / 4),
                               QStringLiteral("-format"), QStringLiteral("%[fx:mean]"),
                               QStringLiteral("info:")},
                              on.environment);
                return mean.toDouble() > 0.02;
            },
            30'000);
        const QByteArray said = on.end();
        ASSERT_TRUE(on.shown) << "its standard error: " << said.toStdString();
        EXPECT_NEAR(size.width(), c.size.width(), 2);
        EXPECT_NEAR(size.height(), c.size.height(), 2);
        EXPECT_TRUE(drawn) << "the mean of the window's far corner: " << mean.toStdString();
    }
}

// The window manager's own title bar in its dark variant, to match the window: the X11 property
// that GTK desktops' window managers read, set before the window is mapped.
TEST(Shell, asksTheWindowManagerForItsDarkTitleBar) {
    if (!onPath("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb): the window's X11 "
                        "property can be read back only on an X server";
    const XServer server;
    ASSERT_TRUE(server.failure().empty()) << server.failure();
    OnScreen on(server);
    const QString variant = output(
        QStringLiteral("xprop"),
        {QStringLiteral("-name"), QStringLiteral("Velmora"), QStringLiteral("_GTK_THEME_VARIANT")},
        on.environment);
    const QByteArray said = on.end();

    ASSERT_TRUE(on.shown) << "its standard error: " << said.toStdString();
    EXPECT_EQ(variant.trimmed(), QStringLiteral("_GTK_THEME_VARIANT(UTF8_STRING) = \"dark\""));
}

// The window manager is asked for no maximise and no resizing, as Motif's hints say it, and one
// that reads them (Openbox) offers neither in the window's actions.
TEST(Shell, asksTheWindowManagerForNoMaximiseButton) {
    if (!onPath("Xvfb") || !onPath("openbox"))
        GTEST_SKIP() << "Xvfb or openbox is not installed (apt-get install xvfb openbox): the "
                        "window manager's answer needs both";
    const XServer server;
    ASSERT_TRUE(server.failure().empty()) << server.failure();
    const TempDir home;
    QProcess manager;
    manager.setProcessEnvironment(server.environment(home));
    manager.start(QStringLiteral("openbox"), {});
    ASSERT_TRUE(manager.waitForStarted(10'000));
    // Openbox has taken the screen once it names itself on the root window.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return output(QStringLiteral("xprop"),
                          {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")},
                          manager.processEnvironment())
                .contains(QStringLiteral("window id"));
        },
        20'000));
    OnScreen on(server);
    QString actions;
    const auto property = [&](const char* name) {
        return output(QStringLiteral("xprop"),
                      {QStringLiteral("-name"), QStringLiteral("Velmora"), QString::fromUtf8(name)},
                      on.environment)
            .trimmed();
    };
    const bool managed = QTest::qWaitFor(
        [&] {
            actions = property("_NET_WM_ALLOWED_ACTIONS");
            return actions.contains(QStringLiteral("_NET_WM_ACTION_CLOSE"));
        },
        20'000);
    const QString hints = property("_MOTIF_WM_HINTS");
    const QByteArray said = on.end();
    manager.terminate();
    manager.waitForFinished(10'000);

    ASSERT_TRUE(on.shown) << "its standard error: " << said.toStdString();
    // Functions and decorations given: move, minimise and close; the border, the title, the
    // window menu and the minimise button.
    EXPECT_EQ(hints,
              QStringLiteral("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x2c, 0x3a, 0x0, 0x0"));
    ASSERT_TRUE(managed) << actions.toStdString();
    for (const char* refused :
         {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"})
        EXPECT_FALSE(actions.contains(QString::fromUtf8(refused))) << refused;
    for (const char* kept : {"_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_MINIMIZE"})
        EXPECT_TRUE(actions.contains(QString::fromUtf8(kept))) << kept;
}

} // namespace
} // namespace velmora::test
