// One launcher for each data folder: the real launcher against an Instance claimed here, or
// against another real launcher, each with a data folder of its own.

#include "engine/format/names.h"
#include "platform/instance.h"
#include "tests/ui/launcher.h"

#include <QByteArray>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QWindow>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

constexpr int limit = 60'000; // milliseconds: a loaded two-core machine starts Qt slowly

// Real launchers, each started for a data folder named by the test, with data, settings and the
// runtime folder (where the sockets lie) under one temporary folder. While this lives the runtime
// folder is this process's too, so that an Instance claimed here meets the launchers; launchers
// still running at the end are killed.
class Launchers {
  public:
    Launchers() : previous_(qgetenv("XDG_RUNTIME_DIR")) {
        fs::create_directory(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString((dir_ / "run").string()));
    }
    ~Launchers() {
        for (const std::unique_ptr<QProcess>& process : processes_) {
            process->kill();
            process->waitForFinished(limit);
        }
        if (previous_)
            qputenv("XDG_RUNTIME_DIR", *previous_);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }
    Launchers(const Launchers&) = delete;
    Launchers& operator=(const Launchers&) = delete;

    // The data folder of the launchers started for name, as LinuxPlatform finds it.
    [[nodiscard]] fs::path folder(const std::string& name) const {
        return dir_ / name / "data" / gameName / "Player";
    }

    // A launcher for name's data folder, started with arguments on the offscreen platform.
    QProcess& start(const std::string& name, const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"),
                           QString::fromStdString((dir_ / name / "data").string()));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           QString::fromStdString((dir_ / name / "config").string()));
        QProcess& process = *processes_.emplace_back(std::make_unique<QProcess>());
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(VELMORA_LAUNCHER), arguments);
        EXPECT_TRUE(process.waitForStarted(limit));
        return process;
    }

    // Waits until process, started for name, listens as its data folder's launcher; false when it
    // ended first or did not listen within the limit. The listener is told by its pid, so that a
    // socket of this process's under the same name does not pass for it. The probe sends
    // nothing, which asks nothing.
    [[nodiscard]] bool listening(const std::string& name, const QProcess& process) const {
        const QString socket = Instance::name(folder(name));
        return QTest::qWaitFor(
                   [&] {
                       if (process.state() != QProcess::Running)
                           return true;
                       QLocalSocket probe;
                       probe.connectToServer(socket);
                       if (!probe.waitForConnected(1'000))
                           return false;
                       ucred peer{};
                       socklen_t size = sizeof peer;
                       return ::getsockopt(static_cast<int>(probe.socketDescriptor()), SOL_SOCKET,
                                           SO_PEERCRED, &peer, &size) == 0 &&
                              peer.pid == process.processId();
                   },
                   limit) &&
               process.state() == QProcess::Running;
    }

  private:
    TempDir dir_;
    std::optional<QByteArray> previous_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

// What a launcher that ended said, for a failed expectation.
std::string said(QProcess& process) {
    return process.readAllStandardError().toStdString();
}

TEST(Instance, aSecondLauncherRaisesTheFirstWindowAndEnds) {
    Launcher first; // the window, as the shell makes it
    Launchers launchers;
    std::unique_ptr<Instance> instance = Instance::claim(launchers.folder("player"));
    ASSERT_NE(instance, nullptr);
    QSignalSpy asked(instance.get(), &Instance::asked);
    // As the launcher's main wires them.
    QObject::connect(instance.get(), &Instance::asked, first.window.get(),
                     [&first] { velmora::raise(*first.window); });

    // The first window minimised, and the keyboard with another.
    QWindow other;
    other.resize(100, 100);
    other.show();
    other.requestActivate();
    first.window->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return QGuiApplication::focusWindow() == &other &&
                   first.window->windowStates().testFlag(Qt::WindowMinimized);
        },
        limit));

    // Without "--manage": a launcher that went on would start an attempt.
    QProcess& second = launchers.start("player", {});
    // A launcher with a window stays until the window closes: one that ends by itself opened none.
    ASSERT_TRUE(second.waitForFinished(limit));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << said(second);
    EXPECT_FALSE(fs::exists(launchers.folder("player"))) << "the second launcher made an attempt";

    EXPECT_TRUE(QTest::qWaitFor([&] { return asked.count() == 1; }, limit));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return QGuiApplication::focusWindow() == first.window.get() &&
                   first.window->windowStates() == Qt::WindowNoState;
        },
        limit));
    EXPECT_EQ(asked.count(), 1);

    // The first launcher's end leaves no socket to take over.
    const QString socket = Instance::name(launchers.folder("player"));
    ASSERT_TRUE(QFileInfo::exists(socket));
    instance.reset();
    EXPECT_FALSE(QFileInfo::exists(socket));
}

TEST(Instance, aLauncherForAnotherDataFolderOpensItsOwnWindow) {
    Launchers launchers;
    const std::unique_ptr<Instance> instance = Instance::claim(launchers.folder("one"));
    ASSERT_NE(instance, nullptr);
    QSignalSpy asked(instance.get(), &Instance::asked);

    QProcess& two = launchers.start("two", {QStringLiteral("--manage")});
    // Listening itself, the launcher has asked nothing of anyone.
    ASSERT_TRUE(launchers.listening("two", two)) << said(two);
    QCoreApplication::processEvents();
    EXPECT_EQ(asked.count(), 0);
    EXPECT_EQ(two.state(), QProcess::Running);
}

TEST(Instance, aLauncherTakesOverTheSocketOfOneThatCrashed) {
    Launchers launchers;
    QProcess& crashed = launchers.start("player", {QStringLiteral("--manage")});
    ASSERT_TRUE(launchers.listening("player", crashed)) << said(crashed);
    crashed.kill();
    ASSERT_TRUE(crashed.waitForFinished(limit));
    // What a crash leaves: the socket file, with no one listening.
    const QString socket = Instance::name(launchers.folder("player"));
    struct stat status {};
    ASSERT_EQ(::lstat(socket.toLocal8Bit().constData(), &status), 0);
    ASSERT_TRUE(S_ISSOCK(status.st_mode));

    QProcess& next = launchers.start("player", {QStringLiteral("--manage")});
    ASSERT_TRUE(launchers.listening("player", next)) << said(next);
    // And it is the folder's one launcher: a third one raises its window and ends.
    QProcess& third = launchers.start("player", {});
    ASSERT_TRUE(third.waitForFinished(limit));
    EXPECT_EQ(third.exitCode(), 0) << said(third);
    EXPECT_EQ(next.state(), QProcess::Running) << said(next);
}

// The socket is a courtesy: a launcher that cannot make it (here the lock beside it is a folder)
// says so and opens its window all the same.
TEST(Instance, aLauncherWithoutItsSocketStillOpensItsWindow) {
    Launchers launchers;
    const QString lock = Instance::name(launchers.folder("player")) + QStringLiteral(".lock");
    fs::create_directories(lock.toStdString());
    QProcess& launcher = launchers.start("player", {QStringLiteral("--manage")});
    QByteArray said;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            launcher.waitForReadyRead(100);
            said += launcher.readAllStandardError();
            return said.contains("not the data folder's only window") ||
                   launcher.state() != QProcess::Running;
        },
        limit))
        << said.toStdString();
    EXPECT_TRUE(said.contains("not the data folder's only window")) << said.toStdString();
    EXPECT_EQ(launcher.state(), QProcess::Running) << said.toStdString();
}

} // namespace
} // namespace velmora::test
