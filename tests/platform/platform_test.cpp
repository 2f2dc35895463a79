#include "platform/bundle.h"
#include "platform/linux_platform.h"

#include "engine/base/descriptor.h"
#include "engine/base/posix.h"
#include "engine/format/names.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora {

// Found by GoogleTest next to the type, so that a failed comparison lists pids, not bytes.
void PrintTo(const Platform::Process& process, std::ostream* out) {
    *out << "pid " << process.pid;
}

} // namespace velmora

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

constexpr int limit = 30'000; // milliseconds

// A bundle folder at path whose Info.plist names identifier, with the executable given.
void makeBundle(const fs::path& path, const std::string& identifier, std::string_view program) {
    write(path / "Contents/Info.plist",
          plistDict("<key>CFBundleExecutable</key><string>Velmora</string>\n"
                    "<key>CFBundleIdentifier</key><string>" +
                    identifier + "</string>"));
    write(path / executablePath, program, true);
}

// An identifier no other test run on this machine uses.
std::string unique() {
    return "com.velmora.test." + std::to_string(::getpid());
}

// A FIFO that holds the games of a test: a game script opens it with "exec 3< PATH" and waits
// with "read line <&3", the shell's own read, so that while it waits it forks nothing that could
// show up as another process of the game. The wait ends, at end of file, when the test lets go
// of its end: at release() or on any way out of the test.
class Hold {
  public:
    explicit Hold(fs::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0)
            throwErrno(path_);
        // Read and write, so that opening waits for no reader; close-on-exec, so that no game
        // inherits a writing end and keeps itself waiting.
        end_.reset(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
        if (!end_)
            throwErrno(path_);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }
    void release() { end_.reset(); }

  private:
    fs::path path_;
    Descriptor end_;
};

TEST(Bundle, identifierFromTheTopLevelDict) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"plain", plistDict("<key>CFBundleIdentifier</key><string>com.velmora.game</string>"),
         QString("com.velmora.game")},
        {"after other keys and nested values",
         plistDict("<key>A</key><dict><key>CFBundleIdentifier</key><string>nested</string></dict>"
                   "<key>B</key><array><string>x</string></array>"
                   "<key>CFBundleIdentifier</key><string>com.velmora.game</string>"),
         QString("com.velmora.game")},
        {"with a doctype and entities",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist><dict><key>CFBundleIdentifier</key><string>com.velmora&amp;game</string></dict>"
         "</plist>",
         QString("com.velmora&game")},
        {"only named as a value",
         plistDict("<key>Name</key><string>CFBundleIdentifier</string>"
                   "<key>Other</key><string>com.velmora.game</string>"),
         std::nullopt},
        {"only in a comment",
         plistDict("<!-- <key>CFBundleIdentifier</key><string>com.velmora.game</string> -->"),
         std::nullopt},
        {"only nested",
         plistDict("<key>A</key><dict><key>CFBundleIdentifier</key>"
                   "<string>com.velmora.game</string></dict>"),
         std::nullopt},
        {"value of another type", plistDict("<key>CFBundleIdentifier</key><integer>1</integer>"),
         std::nullopt},
        // Read as the code-signature check reads it, which refuses a repeated key: either value
        // could be taken for the one.
        {"named twice",
         plistDict("<key>CFBundleIdentifier</key><string>com.velmora.game</string>"
                   "<key>CFBundleIdentifier</key><string>com.other.game</string>"),
         std::nullopt},
        {"not well-formed", "<plist><dict><key>CFBundleIdentifier</key><string>com.velmora.game",
         std::nullopt},
        {"another root", "<dict><key>CFBundleIdentifier</key><string>x</string></dict>",
         std::nullopt},
        {"too large",
         plistDict(std::string(bundle::infoLimit, ' ') +
                   "<key>CFBundleIdentifier</key><string>x</string>"),
         std::nullopt},
    };
    const TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(dir / "Info.plist", c.content);
        EXPECT_EQ(c.expected, bundle::identifier(dir / "Info.plist"));
    }
    EXPECT_EQ(std::nullopt, bundle::identifier(dir / "missing.plist"));
}

TEST(Bundle, enclosingAppFoldersInnermostFirst) {
    EXPECT_EQ((std::vector<fs::path>{"/x/Outer.app/Contents/Inner.app", "/x/Outer.app"}),
              bundle::enclosing("/x/Outer.app/Contents/Inner.app/Contents/MacOS/Velmora"));
    EXPECT_TRUE(bundle::enclosing("/usr/bin/sleep").empty());
    EXPECT_TRUE(bundle::enclosing("/x/.app/Velmora").empty());
}

TEST(LinuxPlatform, openStartsTheGameInASessionOfItsOwnAndRunningFindsIt) {
    const TempDir dir;
    const fs::path app = dir / "Game.app";
    const fs::path report = dir / "report";
    Hold hold(dir / "hold");
    // The script records how it was started, then waits to be found.
    makeBundle(app, unique(),
               "#!/bin/sh\nexec 3< " + hold.path().string() +
                   "\n{ echo \"$$\"; echo \"$#\"; cut -d' ' -f4,6 /proc/$$/stat;"
                   " readlink /proc/$$/fd/0; echo \"$VELMORA_TEST_MARK\"; } > " +
                   (dir / "partial").string() + "\nmv " + (dir / "partial").string() + " " +
                   report.string() + "\nread line <&3\n");
    qputenv("VELMORA_TEST_MARK", "inherited");
    LinuxPlatform platform;
    std::vector<int> ended;
    platform.open(app, [&ended](int status) { ended.push_back(status); });
    qunsetenv("VELMORA_TEST_MARK");

    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(report); }, limit));
    std::istringstream facts(std::string(text(load(report))));
    std::int64_t pid = 0, parent = 0, session = 0;
    int arguments = -1;
    std::string stdinTarget, mark;
    facts >> pid >> arguments >> parent >> session >> stdinTarget >> mark;
    EXPECT_EQ(0, arguments);
    EXPECT_EQ(::getpid(), parent);   // the launcher's child, for its end to be seen
    EXPECT_NE(::getsid(0), session); // in a session of its own, away from our terminal
    EXPECT_EQ("/dev/null", stdinTarget);
    EXPECT_EQ("inherited", mark);

    // Found through the script the interpreter runs; another identifier finds nothing.
    EXPECT_EQ(std::vector<Platform::Process>{{pid}},
              platform.running(QString::fromStdString(unique())));
    EXPECT_TRUE(platform.running(QString::fromStdString(unique() + ".other")).empty());

    // Told of its end once, as it ended, and reaped.
    QTest::qWait(200);
    EXPECT_TRUE(ended.empty());
    hold.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ended.empty(); }, limit));
    EXPECT_TRUE(WIFEXITED(ended.front())) << ended.front();
    EXPECT_EQ(-1, ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
    QTest::qWait(200);
    EXPECT_EQ(ended.size(), 1U);
}

// How a game ended reaches the launcher: its exit status, or the signal that ended it.
TEST(LinuxPlatform, openTellsHowTheGameEnded) {
    const TempDir dir;
    struct Case {
        const char* name;
        std::string program;
        bool exited;
        int code; // the exit status, or the signal
    };
    const Case cases[] = {
        {"exits with 3", "#!/bin/sh\nexit 3\n", true, 3},
        {"aborts", "#!/bin/sh\nkill -ABRT $$\n", false, SIGABRT},
        {"exits well", "#!/bin/sh\nexit 0\n", true, 0},
    };
    LinuxPlatform platform;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path app = dir / (std::string(c.name) + ".app");
        makeBundle(app, unique(), c.program);
        std::optional<int> ended;
        platform.open(app, [&ended](int status) { ended = status; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended.has_value(); }, limit));
        if (c.exited) {
            EXPECT_TRUE(WIFEXITED(*ended));
            EXPECT_EQ(WEXITSTATUS(*ended), c.code);
        } else {
            EXPECT_TRUE(WIFSIGNALED(*ended));
            EXPECT_EQ(WTERMSIG(*ended), c.code);
        }
    }
}

// The site goes to the desktop's xdg-open; one that cannot be started, or that finds no browser
// (and so fails), is told.
TEST(LinuxPlatform, browseTellsWhenNoBrowserOpensTheAddress) {
    const TempDir dir;
    write(dir / "found/xdg-open", "#!/bin/sh\necho \"$1\" > " + (dir / "asked").string() + "\n",
          true);
    write(dir / "none/xdg-open", "#!/bin/sh\nexit 3\n", true);
    fs::create_directories(dir / "missing");
    struct Case {
        const char* name;
        std::string path;
        bool failed;
    };
    const Case cases[] = {
        {"a browser", (dir / "found").string(), false},
        {"xdg-open without a browser", (dir / "none").string(), true},
        {"no xdg-open", (dir / "missing").string(), true},
    };
    const QByteArray path = qgetenv("PATH");
    LinuxPlatform platform;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("PATH", QByteArray::fromStdString(c.path));
        bool failed = false;
        platform.browse(QUrl(QStringLiteral("https://velmora.example")),
                        [&failed] { failed = true; });
        qputenv("PATH", path);
        if (c.failed) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return failed; }, limit));
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(dir / "asked"); }, limit));
            EXPECT_EQ(text(load(dir / "asked")), "https://velmora.example\n");
            QTest::qWait(200);
            EXPECT_FALSE(failed);
        }
    }
}

TEST(LinuxPlatform, runningGivesEachStartOfTheGameOnceNotTheChildrenItForked) {
    const TempDir dir;
    const fs::path app = dir / "Game.app";
    Hold hold(dir / "hold");
    // Each start keeps a forked child, a copy of the script's shell that waits with the same read,
    // and records its own pid and the child's in a report of its own.
    const std::string partial = (dir / "partial.$$").string();
    makeBundle(app, unique(),
               "#!/bin/sh\nexec 3< " + hold.path().string() +
                   "\nread line <&3 &\necho \"$$ $!\" > " + partial + "\nmv " + partial + " " +
                   (dir / "report.$$").string() + "\nread line <&3\nwait\n");
    LinuxPlatform platform;
    platform.open(app, {});
    platform.open(app, {});

    const auto reports = [&] {
        std::vector<fs::path> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("report."))
                found.push_back(entry.path());
        return found;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports().size() == 2; }, limit));
    std::vector<Platform::Process> games;
    std::vector<pid_t> children;
    for (const fs::path& report : reports()) {
        std::istringstream facts(std::string(text(load(report))));
        std::int64_t game = 0, child = 0;
        facts >> game >> child;
        games.push_back({game});
        children.push_back(static_cast<pid_t>(child));
    }
    std::sort(games.begin(), games.end(),
              [](const Platform::Process& a, const Platform::Process& b) { return a.pid < b.pid; });

    EXPECT_EQ(games, platform.running(QString::fromStdString(unique())));
    // The children outlive the call: running() saw them, and left them out.
    for (const pid_t child : children)
        EXPECT_EQ(0, ::kill(child, 0)) << child;

    hold.release();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return platform.running(QString::fromStdString(unique())).empty(); }, limit));
}

TEST(LinuxPlatform, runningFindsAnExecutableInsideABundle) {
    const TempDir dir;
    const fs::path app = dir / "Game.app";
    makeBundle(app, unique(), "");
    fs::copy_file("/bin/sleep", app / executablePath, fs::copy_options::overwrite_existing);
    QProcess game;
    game.start(QString::fromStdString((app / executablePath).string()), {"30"});
    ASSERT_TRUE(game.waitForStarted(limit));

    const LinuxPlatform platform;
    EXPECT_EQ(std::vector<Platform::Process>{{game.processId()}},
              platform.running(QString::fromStdString(unique())));

    game.kill();
    EXPECT_TRUE(game.waitForFinished(limit));
    EXPECT_TRUE(platform.running(QString::fromStdString(unique())).empty());
}

TEST(LinuxPlatform, openFailuresAreSystemErrors) {
    const TempDir dir;
    makeBundle(dir / "Plain.app", unique(), "#!/bin/sh\n");
    fs::permissions(dir / "Plain.app/Contents/MacOS/Velmora", fs::perms(0644));
    makeBundle(dir / "Broken.app", unique(), "#!/nonexistent/interpreter\n");
    struct Case {
        const char* name;
        fs::path bundle;
        int code;
    };
    const Case cases[] = {
        {"no bundle", dir / "Missing.app", ENOENT},
        {"not executable", dir / "Plain.app", EACCES},
        {"interpreter missing", dir / "Broken.app", ENOENT},
    };
    LinuxPlatform platform;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            platform.open(c.bundle, {});
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& error) {
            EXPECT_EQ(c.code, error.code().value());
            EXPECT_NE(std::string::npos,
                      std::string(error.what()).find(std::string(executablePath)));
        }
    }
}

TEST(LinuxPlatform, dataFolderFollowsTheXdgRules) {
    struct Variable {
        const char* name;
        std::optional<QByteArray> saved;
    };
    Variable variables[] = {{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}};
    for (Variable& v : variables)
        if (qEnvironmentVariableIsSet(v.name))
            v.saved = qgetenv(v.name);
    struct Case {
        const char* name;
        std::optional<const char*> data, home;       // nothing: unset
        std::optional<std::filesystem::path> folder; // nothing: an error
    };
    const Case cases[] = {
        {"the data home", "/xdg/data", "/home/player", "/xdg/data/Velmora/Player"},
        {"no data home", std::nullopt, "/home/player", "/home/player/.local/share/Velmora/Player"},
        {"an empty data home", "", "/home/player", "/home/player/.local/share/Velmora/Player"},
        {"a relative data home is ignored", "data", "/home/player",
         "/home/player/.local/share/Velmora/Player"},
        {"a relative data home and no home", "data", std::nullopt, std::nullopt},
        {"an empty home", std::nullopt, "", std::nullopt},
        {"a relative home", std::nullopt, "player", std::nullopt},
        {"no home, but the data home", "/xdg/data", std::nullopt, "/xdg/data/Velmora/Player"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : {std::pair{"XDG_DATA_HOME", c.data}, {"HOME", c.home}}) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
        std::optional<std::filesystem::path> folder;
        try {
            folder = LinuxPlatform().dataFolder();
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string::npos, std::string(error.what()).find("HOME")) << error.what();
        }
        EXPECT_EQ(c.folder, folder);
    }
    for (const Variable& v : variables) {
        if (v.saved)
            qputenv(v.name, *v.saved);
        else
            qunsetenv(v.name);
    }
}

TEST(LinuxPlatform, userDefaultPersists) {
    // main() points the settings at a throwaway configuration folder.
    LinuxPlatform platform;
    EXPECT_FALSE(platform.userDefault("absent"));
    platform.setUserDefault("uk", true);
    EXPECT_TRUE(LinuxPlatform().userDefault("uk"));
    platform.setUserDefault("uk", false);
    EXPECT_FALSE(LinuxPlatform().userDefault("uk"));
}

TEST(LinuxPlatform, textSettingsComeFromTheSettingsFile) {
    // What a player writes into ~/.config/Velmora/Launcher.conf, here the throwaway one.
    {
        QSettings file(QStringLiteral("Velmora"), QStringLiteral("Launcher"));
        file.setValue(QStringLiteral("connections"), 4);
        file.setValue(QStringLiteral("maxRate"), QStringLiteral("5M"));
        file.sync();
    }
    LinuxPlatform platform;
    EXPECT_EQ(platform.setting("connections"), "4");
    EXPECT_EQ(platform.setting("maxRate"), "5M");
    EXPECT_EQ(platform.setting("absent"), "");
    QSettings file(QStringLiteral("Velmora"), QStringLiteral("Launcher"));
    file.remove(QStringLiteral("connections"));
    file.remove(QStringLiteral("maxRate"));
}

TEST(LinuxPlatform, publisherKeyIsCompiledInWhenTheBuildNamesOne) {
    const LinuxPlatform platform;
    const std::string file = VELMORA_PUBLISHER_KEY;
    if (file.empty())
        EXPECT_EQ(std::nullopt, platform.resource("publisher", "txt"));
    else
        EXPECT_EQ(QByteArray::fromStdString(std::string(text(load(file)))),
                  platform.resource("publisher", "txt"));
    EXPECT_EQ(std::nullopt, platform.resource("publisher", "pem"));
}

TEST(LinuxPlatform, terminateEndsTheEventLoop) {
    LinuxPlatform platform;
    platform.terminate();
    QTimer::singleShot(limit, [] { QCoreApplication::exit(1); }); // never hang the suite
    EXPECT_EQ(0, QCoreApplication::exec());
}

} // namespace
} // namespace velmora::test
