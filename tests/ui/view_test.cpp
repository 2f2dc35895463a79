#include "tests/ui/launcher.h"

#include "engine/errors/failure.h"
#include "engine/errors/network.h"
#include "engine/errors/refused.h"
#include "engine/format/names.h"
#include "engine/net/download.h"
#include "texts/texts.h"

#include <QColor>
#include <QFont>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <sys/utsname.h>

#include <csignal>
#include <optional>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace velmora::test {
namespace {

// The states of the button table, each reached through the real Model.
enum class State { idle, idleInstalled, running, failed, failedInstalled, launching };

void reach(Launcher& launcher, State state) {
    switch (state) {
    case State::idle:
        return;
    case State::idleInstalled:
        return launcher.install();
    case State::running:
        ASSERT_TRUE(launcher.playUntil(FakeChannel::object(gameProgram)));
        return;
    case State::failedInstalled:
        launcher.install();
        [[fallthrough]];
    case State::failed:
        launcher.channel.fail(std::make_exception_ptr(NetworkError(7, "connection refused")));
        launcher.model.play(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.hasIssue(); }, 10'000));
        return;
    case State::launching:
        launcher.model.play(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.platform.terminated > 0; }, 10'000));
        ASSERT_TRUE(launcher.model.launching());
        return;
    }
}

TEST(LauncherView, offersTheButtonsOfEachStateInBothLanguages) {
    struct Button {
        const char* kind;
        bool primary;
        const char* english;
        const char* ukrainian;
    };
    const Button cancel{"cancel", false, "Cancel", "Скасувати"};
    const Button retry{"retry", true, "Retry", "Повторити"};
    const Button play{"play", true, "Play", "Грати"};
    const Button install{"install", true, "Install & play", "Встановити й грати"};
    const Button offline{"offline", false, "Play offline", "Грати офлайн"};
    struct Case {
        const char* name;
        State state;
        std::vector<Button> buttons;
    };
    const Case cases[] = {
        {"idle, nothing installed", State::idle, {install}},
        {"idle, installed", State::idleInstalled, {play, offline}},
        {"running", State::running, {cancel}},
        {"failed, nothing installed", State::failed, {retry}},
        {"failed, installed", State::failedInstalled, {retry, offline}},
        {"launching, then watching the game", State::launching, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher;
        const double footer = launcher.at("footer").y();
        reach(launcher, c.state);

        QStringList kinds;
        for (const Button& button : c.buttons)
            kinds << QString::fromUtf8(button.kind);
        EXPECT_EQ(launcher.buttons(), kinds);
        // Once the game is open the window is out of sight while its first seconds are watched.
        if (c.state == State::launching) {
            EXPECT_TRUE(launcher.model.watching());
            EXPECT_FALSE(launcher.window->isVisible());
            continue;
        }
        // The row keeps its height when it is empty, so the footer never moves.
        EXPECT_EQ(launcher.at("footer").y(), footer);

        for (const bool uk : {false, true}) {
            launcher.model.setUk(uk);
            double left = -1;
            for (const Button& button : c.buttons) {
                QQuickItem* item = launcher.item(button.kind);
                ASSERT_NE(item, nullptr);
                EXPECT_EQ(item->property("title").toString(),
                          QString::fromUtf8(uk ? button.ukrainian : button.english));
                EXPECT_EQ(item->property("primary").toBool(), button.primary) << button.kind;
                EXPECT_GE(item->width(), 166);
                EXPECT_GE(item->height(), 45);
                // Left to right, from the column's left edge, 18 points apart.
                const QPointF at = launcher.at(button.kind);
                EXPECT_EQ(at.x(), left < 0 ? 42 : left + 18) << button.kind;
                left = at.x() + item->width();
            }
        }
    }
}

TEST(LauncherView, buttonsCallTheModel) {
    {
        SCOPED_TRACE("install plays online");
        Launcher launcher;
        launcher.channel.hold(manifestName);
        launcher.click("install");
        EXPECT_TRUE(launcher.model.busy());
        EXPECT_TRUE(QTest::qWaitFor([&] { return launcher.channel.waiting(); }, 10'000));
    }
    {
        SCOPED_TRACE("play offline never asks the channel");
        Launcher launcher;
        launcher.install(); // a record the engine refuses, so the attempt fails
        launcher.click("offline");
        EXPECT_TRUE(launcher.model.busy());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.model.busy(); }, 10'000));
        EXPECT_TRUE(launcher.model.hasIssue());
        EXPECT_EQ(launcher.channel.calls(manifestName), 0);
    }
    {
        SCOPED_TRACE("cancel ends the attempt idle, without an issue");
        Launcher launcher;
        reach(launcher, State::running);
        launcher.click("cancel");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.model.busy(); }, 10'000));
        EXPECT_FALSE(launcher.model.hasIssue());
        // The files fetched before the stop stay, and the install goes on from them.
        EXPECT_EQ(launcher.buttons(), QStringList{QStringLiteral("resume")});
    }
    {
        SCOPED_TRACE("retry plays online again");
        Launcher launcher;
        reach(launcher, State::failed);
        launcher.channel.fail(nullptr);
        launcher.channel.hold(manifestName);
        launcher.click("retry");
        EXPECT_TRUE(QTest::qWaitFor([&] { return launcher.channel.waiting(); }, 10'000));
        EXPECT_EQ(launcher.channel.calls(manifestName), 2);
    }
}

// A build whose first file is exactly `before` bytes and whose total is `total` bytes, held at
// the second file's first chunk: the last report then says done = before.
TEST(LauncherView, showsTheFiguresAndTheFillOfAReport) {
    struct Case {
        std::int64_t before, total;
        const char* figures;
        double fill;
    };
    const Case cases[] = {
        {1'234'567, 10'000'000, "1 / 10 MB     12%", 756 * 0.1234567},
        {250'000, 1'000'000, "0 / 1 MB     25%", 189},
        {150'000, 600'000, "0 / 0 MB     25%", 189}, // below one megabyte T stays 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.figures);
        const std::string rest = pattern(c.total - c.before, 2);
        Launcher launcher({{"Contents/Info.plist", pattern(c.before, 1)},
                           {std::string(executablePath), rest, true}});
        EXPECT_FALSE(launcher.item("progress")->isVisible());
        EXPECT_EQ(launcher.fill(), 0);

        ASSERT_TRUE(launcher.playUntil(FakeChannel::object(rest)));
        // The report after the first file's last chunk has the same done; the one before the
        // held download names the second file.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return launcher.model.done() == c.before &&
                       launcher.model.filename() == QStringLiteral("Velmora");
            },
            10'000));
        EXPECT_TRUE(launcher.item("progress")->isVisible());
        EXPECT_EQ(launcher.text("figures"), QString::fromUtf8(c.figures));
        EXPECT_EQ(launcher.text("filename"), QStringLiteral("Velmora"));
        EXPECT_DOUBLE_EQ(launcher.fill(), c.fill);
        EXPECT_DOUBLE_EQ(launcher.item("fill")->width(), c.fill);
        EXPECT_EQ(launcher.item("track")->width(), 756);
    }
}

// On a slow line the bar moves within a chunk: what has arrived of the chunk under way is shown
// on top of the last report, with the same integer figures, while the Model's done stays the
// report's.
TEST(LauncherView, showsTheBytesOfTheChunkUnderWay) {
    const std::string rest = pattern(8'000'000, 2);
    Launcher launcher({{"Contents/Info.plist", pattern(2'000'000, 1)},
                       {std::string(executablePath), rest, true}});
    launcher.partial = 3'000'000;
    ASSERT_TRUE(launcher.playUntil(FakeChannel::object(rest)));
    // The second file's chunk is the one held; the first file's went by already.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return launcher.model.filename() == QStringLiteral("Velmora") &&
                   launcher.model.received() == 3'000'000;
        },
        10'000));
    EXPECT_EQ(launcher.model.done(), 2'000'000);
    EXPECT_EQ(launcher.text("figures"), QStringLiteral("5 / 10 MB     50%"));
    // What is in place fills the bar solid, what has arrived beyond it lighter.
    EXPECT_DOUBLE_EQ(launcher.fill(), 756 * 0.2);
    EXPECT_DOUBLE_EQ(launcher.root()->property("receivedFill").toDouble(), 756 * 0.5);
    EXPECT_DOUBLE_EQ(launcher.item("receivedFill")->width(), 756 * 0.5);
}

// Through the window of transfers the bar and the figures move with the bytes its transfers
// say they have received, before any body has come whole: a transfer that never ends, its bytes
// coming at 1 MB a second.
TEST(LauncherView, movesWithTheBytesTheTransfersReceive) {
    Launcher launcher(game({{"Contents/Resources/world", pattern(6'000'000, 1)}}), true, {}, true);
    launcher.trickle = 1'000'000;
    launcher.heldTransfers = {0, 1, 2};
    launcher.model.play(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.downloaded() >= 1'000'000; }, 20'000));
    EXPECT_EQ(launcher.model.fetched(), 0);
    EXPECT_GT(launcher.model.download(), 6'000'000);
    const double received = launcher.root()->property("receivedFill").toDouble();
    EXPECT_GT(received, 756 * 1'000'000.0 / launcher.model.download() - 1);
    EXPECT_EQ(launcher.fill(), 0);
    EXPECT_DOUBLE_EQ(launcher.item("receivedFill")->width(), received);
    launcher.model.setUk(true);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-6] / 6 МБ     \\d+%$"))
                    .match(launcher.text("figures"))
                    .hasMatch())
        << launcher.text("figures").toStdString();
}

TEST(LauncherView, fillsTheWholeTrackWhenDoneAndEmptiesItWhenTheAttemptEnds) {
    {
        SCOPED_TRACE("done equals total");
        Launcher launcher({{"Contents/Info.plist", pattern(250'000, 1)},
                           {std::string(executablePath), pattern(750'000, 2), true}});
        reach(launcher, State::launching);
        EXPECT_EQ(launcher.model.done(), 1'000'000);
        EXPECT_EQ(launcher.text("figures"), QStringLiteral("1 / 1 MB     100%"));
        EXPECT_EQ(launcher.fill(), 756);
    }
    {
        // The Model keeps done and sets total to 0: the figures go, and the bar shows what the
        // data folder holds, the first file's quarter of the build.
        SCOPED_TRACE("after a cancelled download");
        const std::string rest = pattern(750'000, 2);
        Launcher launcher({{"Contents/Info.plist", pattern(250'000, 1)},
                           {std::string(executablePath), rest, true}});
        ASSERT_TRUE(launcher.playUntil(FakeChannel::object(rest)));
        launcher.model.cancel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.model.busy(); }, 10'000));
        EXPECT_EQ(launcher.model.done(), 250'000);
        EXPECT_FALSE(launcher.item("progress")->isVisible());
        EXPECT_EQ(launcher.fill(), 189);
        EXPECT_EQ(launcher.item("fill")->width(), 189);
    }
}

TEST(LauncherView, figuresHaveDigitsOfEqualWidth) {
    Launcher launcher;
    const QFontMetricsF metrics(launcher.item("figures")->property("font").value<QFont>());
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit)
        EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char(digit)), zero) << digit;
}

// Linux Libertine comes from the system's fonts-linuxlibertine, which the build installs.
TEST(LauncherView, setsTheGameTitleInLibertineSemibold) {
    Launcher launcher;
    const QFontInfo title(launcher.item("gameTitle")->property("font").value<QFont>());
    EXPECT_EQ(title.family(), QStringLiteral("Linux Libertine O"));
    EXPECT_EQ(title.styleName(), QStringLiteral("Semibold"));
    EXPECT_EQ(title.pixelSize(), 54);
}

TEST(LauncherView, shortensALongFileNameInTheMiddleOnOneLine) {
    const std::string longName(200, 'n'); // within a file system's 255 bytes
    const std::string data = pattern(1000, 3);
    Launcher launcher(game({{"Contents/Resources/" + longName + ".pak", data}}));
    ASSERT_TRUE(launcher.playUntil(FakeChannel::object(data)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.filename().size() > 200; }, 10'000));
    QQuickItem* filename = launcher.item("filename");
    // The text is laid out again on the next polish after the name arrives.
    EXPECT_TRUE(QTest::qWaitFor([&] { return filename->property("truncated").toBool(); }, 5'000));
    EXPECT_EQ(filename->property("lineCount").toInt(), 1);
    EXPECT_EQ(filename->property("elide").toInt(), Qt::ElideMiddle);
    // The figures beside it keep their room and their place at the right edge.
    QQuickItem* figures = launcher.item("figures");
    EXPECT_DOUBLE_EQ(launcher.at("figures").x() + figures->width(), 42 + 756);
    EXPECT_LE(launcher.at("filename").x() + filename->width(), launcher.at("figures").x());
}

TEST(LauncherView, keepsTheRowsInPlaceUnderALongDetail) {
    Launcher launcher;
    QQuickItem* detail = launcher.item("detail");
    EXPECT_EQ(detail->width(), 540);
    EXPECT_EQ(detail->height(), 42);
    const QPointF track = launcher.at("track");
    const QPointF buttons = launcher.at("buttonRow");

    // A platform error is shown by its own description, however long it is.
    std::string description;
    for (int i = 0; i < 40; ++i)
        description += "the description of an error that goes on and on ";
    launcher.channel.fail(std::make_exception_ptr(std::runtime_error(description)));
    launcher.model.play(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.hasIssue(); }, 10'000));
    ASSERT_EQ(launcher.text("detail").toStdString(), description);

    EXPECT_EQ(detail->width(), 540);
    EXPECT_EQ(detail->height(), 42);
    EXPECT_EQ(detail->property("lineCount").toInt(), 2);
    EXPECT_TRUE(detail->property("truncated").toBool());
    EXPECT_TRUE(detail->clip());
    EXPECT_EQ(launcher.at("track"), track);
    EXPECT_EQ(launcher.at("buttonRow"), buttons);
}

TEST(LauncherView, placesTheRowsAsDesigned) {
    Launcher launcher;
    // The column is inset 42 left and right, 30 top and bottom.
    EXPECT_EQ(launcher.at("column"), QPointF(42, 30));
    EXPECT_EQ(launcher.item("column")->width(), 756);
    EXPECT_EQ(launcher.item("column")->height(), 428);
    EXPECT_EQ(launcher.at("header").y(), 30);
    EXPECT_EQ(launcher.item("header")->width(), 756);
    // The language switch is a target of at least 24 × 24 points, its label where the header's
    // text would put it: at the column's right edge, on the header's line.
    QQuickItem* language = launcher.item("language");
    EXPECT_GE(language->width(), 24);
    EXPECT_GE(language->height(), 24);
    EXPECT_EQ(launcher.at("language").x() + language->width() - 6, 42 + 756);
    EXPECT_DOUBLE_EQ(launcher.at("language").y() + language->height() / 2,
                     30 + launcher.item("header")->height() / 2);
    // Each row's top margin is the only gap above it.
    const auto below = [&](const char* upper) {
        return launcher.at(upper).y() + launcher.item(upper)->height();
    };
    EXPECT_EQ(launcher.at("gameTitle").y(), below("header") + 44);
    EXPECT_EQ(launcher.at("ornament").y(), below("gameTitle") + 10);
    EXPECT_EQ(launcher.at("stateTitle").y(), below("ornament") + 40);
    EXPECT_EQ(launcher.at("detail").y(), below("stateTitle") + 6);
    // The progress line keeps its place while it is hidden.
    EXPECT_EQ(launcher.at("progressLine").y(), below("detail"));
    EXPECT_EQ(launcher.at("track").y(), below("progressLine") + 10);
    EXPECT_EQ(launcher.item("track")->height(), 4);
    EXPECT_EQ(launcher.item("buttonRow")->height(), 46);
    EXPECT_EQ(below("footer"), 488 - 30);
    // The button row stands midway between the bar and the footer.
    EXPECT_DOUBLE_EQ(launcher.at("buttonRow").y() - below("track"),
                     launcher.at("footer").y() - below("buttonRow"));
    // The frame is inset 12 from every edge.
    EXPECT_EQ(launcher.at("frame"), QPointF(12, 12));
    EXPECT_EQ(launcher.item("frame")->width(), 840 - 24);
    EXPECT_EQ(launcher.item("frame")->height(), 488 - 24);
}

// What the window shows around the two status lines in each state: that work goes on, how fast
// and how long, how far a stopped download got, and a way on from every refusal; in both languages.
TEST(LauncherView, showsThatWorkGoesOnAndAWayOnFromEachState) {
    const std::string site = "https://" + std::string(texts::publisherSite());
    // Sixty files of 100 kB, each fetched in 60 ms: a slow line, long enough for a steady rate.
    std::vector<File> slow;
    for (unsigned i = 0; i < 60; ++i)
        slow.push_back({"Contents/Resources/part" + std::to_string(i), pattern(100'000, i + 3)});
    const auto failWith = [](Launcher& launcher, Failure::Kind kind) {
        launcher.channel.fail(std::make_exception_ptr(Failure(kind)));
        launcher.model.play(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.hasIssue(); }, 10'000));
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::function<void(Launcher&)> reach;
        std::function<void(Launcher&, bool uk)> check;
    };
    const Case cases[] = {
        {"checking for updates: the bar sweeps, no name, no rate", game(),
         [](Launcher& launcher) {
             launcher.channel.hold(manifestName);
             launcher.model.play(false);
             ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.channel.waiting(); }, 10'000));
         },
         [](Launcher& launcher, bool) {
             EXPECT_TRUE(launcher.root()->property("indeterminate").toBool());
             EXPECT_TRUE(launcher.item("sweep")->isVisible());
             EXPECT_FALSE(launcher.item("fill")->isVisible());
             EXPECT_EQ(launcher.model.pace(), QString());
         }},
        {"downloading on a slow line: the rate and the time left, the rows in place", game(slow),
         [](Launcher& launcher) {
             launcher.delayMs = 60;
             launcher.model.play(false);
             ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.model.pace().isEmpty(); }, 15'000));
         },
         [](Launcher& launcher, bool uk) {
             EXPECT_FALSE(launcher.root()->property("indeterminate").toBool());
             EXPECT_TRUE(launcher.item("pace")->isVisible());
             const QRegularExpression pace(
                 uk ? QStringLiteral("^\\d+,\\d МБ/с · залишилось \\d+ с$")
                    : QStringLiteral("^\\d+\\.\\d MB/s · \\d+ s left$"));
             EXPECT_TRUE(pace.match(launcher.model.pace()).hasMatch())
                 << launcher.model.pace().toStdString();
             // A gap between the name, the rate and the figures, which end at the right edge.
             EXPECT_GE(launcher.at("pace").x(),
                       launcher.at("filename").x() + launcher.item("filename")->width() + 16);
             EXPECT_DOUBLE_EQ(launcher.at("figures").x() + launcher.item("figures")->width(),
                              42 + 756);
         }},
        {"cancelled mid-install: how far it got, and resume", game(),
         [](Launcher& launcher) {
             ASSERT_TRUE(launcher.playUntil(FakeChannel::object(gameProgram)));
             launcher.model.cancel();
             ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.model.busy(); }, 10'000));
         },
         [](Launcher& launcher, bool uk) {
             const std::int64_t total = infoPlist.size() + gameProgram.size();
             const int percent = static_cast<int>(infoPlist.size() * 100 / total);
             EXPECT_EQ(
                 launcher.text("unfinished"),
                 uk ? QStringLiteral("Завантажено %1% — продовжиться з того ж місця").arg(percent)
                    : QStringLiteral("%1% downloaded — continues where it stopped").arg(percent));
             EXPECT_TRUE(launcher.item("unfinished")->isVisible());
             EXPECT_EQ(launcher.buttons(), QStringList{QStringLiteral("resume")});
             EXPECT_EQ(launcher.item("resume")->property("title").toString(),
                       uk ? QStringLiteral("Продовжити встановлення")
                          : QStringLiteral("Resume install"));
             EXPECT_NEAR(launcher.fill(), 756.0 * percent / 100, 756.0 / 100);
         }},
        {"a launcher too old: the site, selectable, one click away", game(),
         [&](Launcher& launcher) { failWith(launcher, Failure::obsolete); },
         [&](Launcher& launcher, bool uk) {
             EXPECT_EQ(launcher.buttons(), QStringList{QStringLiteral("site")});
             EXPECT_EQ(launcher.item("site")->property("title").toString(),
                       uk ? QStringLiteral("Відкрити сайт") : QStringLiteral("Open website"));
             QQuickItem* selectable = launcher.item("selectableDetail");
             EXPECT_TRUE(selectable->isVisible());
             EXPECT_TRUE(selectable->property("selectByMouse").toBool());
             EXPECT_EQ(selectable->property("text").toString(), launcher.model.detail());
             launcher.platform.browsed.clear();
             launcher.click("site");
             ASSERT_EQ(launcher.platform.browsed.size(), 1U);
             EXPECT_EQ(launcher.platform.browsed[0].toString().toStdString(), site);
             EXPECT_FALSE(launcher.model.busy());
             // A desktop without a browser: the address to copy, selectable.
             launcher.platform.browser = false;
             launcher.click("site");
             launcher.platform.browser = true;
             EXPECT_EQ(
                 launcher.model.detail().toStdString(),
                 uk ? "Не знайдено браузера, щоб відкрити " + site + ". Скопіюйте адресу в браузер."
                    : "No web browser was found to open " + site + ". Copy the address into one.");
             EXPECT_TRUE(selectable->isVisible());
             EXPECT_EQ(selectable->property("text").toString(), launcher.model.detail());
         }},
        {"game data refused twice: the checking stays in sight, then what else to do", game(),
         [&](Launcher& launcher) {
             launcher.channel.fail(std::make_exception_ptr(Failure(Failure::verification)));
             launcher.model.play(false);
             // A refusal that comes at once still leaves the attempt on screen a while.
             QTest::qWait(300);
             EXPECT_TRUE(launcher.model.busy());
             ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.hasIssue(); }, 10'000));
             EXPECT_EQ(launcher.model.detail(),
                       QStringLiteral("Game data could not be verified. Please retry."));
             failWith(launcher, Failure::verification);
         },
         [&](Launcher& launcher, bool uk) {
             EXPECT_EQ(launcher.buttons(), QStringList{QStringLiteral("retry")});
             EXPECT_EQ(launcher.model.detail().toStdString(),
                       uk ? "Файли гри знову не вдалося перевірити. Спробуйте пізніше або "
                            "знайдіть допомогу на " +
                                std::string(texts::publisherSite()) + "."
                          : "Game data still could not be verified. Try again later, or get help "
                            "at " +
                                std::string(texts::publisherSite()) + ".");
         }},
        {"a read-only data folder: the reason first, then the path", game(),
         [](Launcher& launcher) {
             launcher.channel.fail(std::make_exception_ptr(std::filesystem::filesystem_error(
                 "write", "/home/ann/.local/share/Velmora/Player/A/Velmora.app/Contents/world.pak",
                 std::make_error_code(std::errc::read_only_file_system))));
             launcher.model.play(false);
             ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.hasIssue(); }, 10'000));
         },
         [](Launcher& launcher, bool uk) {
             EXPECT_EQ(launcher.text("detail"),
                       (uk ? QStringLiteral("Файлова система лише для читання: ")
                           : QStringLiteral("Read-only file system: ")) +
                           QStringLiteral("/home/ann/…/Contents/world.pak"));
             // The whole line is in sight, not cut off.
             EXPECT_FALSE(launcher.item("detail")->property("truncated").toBool());
         }},
        {"a damaged installation offline: repairing needs the connection", game(),
         [](Launcher& launcher) {
             launcher.install(); // a record the engine refuses
             launcher.model.play(true);
             ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.hasIssue(); }, 10'000));
         },
         [](Launcher& launcher, bool uk) {
             EXPECT_EQ(launcher.buttons(),
                       (QStringList{QStringLiteral("retry"), QStringLiteral("offline")}));
             EXPECT_EQ(launcher.model.detail(),
                       uk ? QStringLiteral("Встановлена гра пошкоджена. Щоб відновити її, потрібен "
                                           "інтернет: під’єднайтеся й натисніть «Повторити».")
                          : QStringLiteral("The installed game is damaged. Repairing it needs the "
                                           "internet: connect and press Retry."));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher(c.files);
        const QPointF track = launcher.at("track");
        const QPointF buttons = launcher.at("buttonRow");
        c.reach(launcher);
        for (const bool uk : {false, true}) {
            SCOPED_TRACE(uk ? "uk" : "en");
            launcher.model.setUk(uk);
            c.check(launcher, uk);
        }
        // Whatever the line beside the bar shows, nothing below it moves.
        EXPECT_EQ(launcher.at("track"), track);
        EXPECT_EQ(launcher.at("buttonRow"), buttons);
    }
}

// An update says that it is one and counts what it downloads, not the build it updates: one file
// of 3 MB changed in a build of 12 MB.
TEST(LauncherView, anUpdateShowsWhatItDownloads) {
    const std::vector<File> first = game({{"Contents/Resources/kept", pattern(9'000'000, 1)},
                                          {"Contents/Resources/changed", pattern(3'000'000, 2)}});
    std::vector<File> second = first;
    second.back().content = pattern(3'000'000, 3);
    Launcher launcher(first, true, {}, true);
    // Installed by an attempt that only verifies, which ends idle rather than opening the game.
    launcher.model.verify();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.model.busy(); }, 20'000));
    ASSERT_FALSE(launcher.model.hasIssue()) << launcher.model.detail().toStdString();
    ASSERT_TRUE(launcher.model.installed());

    launcher.channel.serve(launcher.signer, 2, second);
    launcher.channel.hold(FakeChannel::object(second.back().content));
    launcher.model.play(false);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return launcher.channel.waiting() && launcher.model.download() > 0; }, 20'000));
    EXPECT_EQ(launcher.model.download(), 3'000'000);
    EXPECT_GT(launcher.model.total(), 12'000'000);
    for (const bool uk : {false, true}) {
        SCOPED_TRACE(uk ? "uk" : "en");
        launcher.model.setUk(uk);
        EXPECT_EQ(launcher.text("stateTitle"),
                  uk ? QStringLiteral("Оновлюємо · 3 МБ до завантаження")
                     : QStringLiteral("Updating · 3 MB to download"));
        // The figures and the bar are the download's: nothing of it has come yet.
        EXPECT_EQ(launcher.text("figures"),
                  uk ? QStringLiteral("0 / 3 МБ     0%") : QStringLiteral("0 / 3 MB     0%"));
        EXPECT_EQ(launcher.fill(), 0);
    }
    launcher.channel.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.launching(); }, 20'000));
}

// A failure's headline says what failed, and its line gives its own reason first, in either
// language: the check for updates, the install and the update, and playing offline.
TEST(LauncherView, saysWhatFailedAndWhy) {
    const std::string connection = "Check your internet connection and try again.";
    const std::string connectionUk = "Перевірте з’єднання з інтернетом і повторіть спробу.";
    const auto failed = [](std::exception_ptr error) {
        return [error](Launcher& launcher) {
            launcher.channel.fail(error);
            launcher.model.play(false);
        };
    };
    // Fails with a network error at the fetch after the one of held: the manifest has come.
    const auto failsAfter = [](std::string held) {
        return [held](Launcher& launcher) {
            ASSERT_TRUE(launcher.playUntil(held));
            launcher.channel.fail(std::make_exception_ptr(NetworkError(7, "connection refused")));
            launcher.channel.release();
        };
    };
    const std::vector<File> build = game({{"Contents/Resources/world", pattern(2'000, 1)},
                                          {"Contents/Resources/sky", pattern(2'000, 2)}});
    std::vector<File> next = build;
    next[2].content = pattern(2'000, 3);
    next[3].content = pattern(2'000, 4);
    struct Case {
        const char* name;
        bool installed; // by a first attempt that only verifies
        std::function<void(Launcher&)> reach;
        std::string title, titleUk, detail, detailUk;
    };
    const Case cases[] = {
        {"a channel without a build", false,
         failed(std::make_exception_ptr(Refused(404, manifestName))), "Couldn’t check for updates",
         "Не вдалося перевірити оновлення",
         "The update channel has no build of the game yet. Try again later.",
         "У каналі оновлень ще немає збірки гри. Спробуйте пізніше."},
        {"a certificate expired", false,
         failed(std::make_exception_ptr(
             NetworkError(CURLE_PEER_FAILED_VERIFICATION, "expired", X509_V_ERR_CERT_HAS_EXPIRED))),
         "Couldn’t check for updates", "Не вдалося перевірити оновлення",
         "The update server’s certificate could not be verified: expired.",
         "Не вдалося перевірити сертифікат сервера оновлень: строк його дії минув."},
        {"the install cut off", false, failsAfter(FakeChannel::object(build[2].content)),
         "Couldn’t install the game", "Не вдалося встановити гру", connection, connectionUk},
        {"the update cut off", true, failsAfter(FakeChannel::object(next[2].content)),
         "Couldn’t update the game", "Не вдалося оновити гру", connection, connectionUk},
        {"offline with nothing installed", false,
         [](Launcher& launcher) { launcher.model.play(true); }, "Couldn’t launch the game",
         "Не вдалося запустити гру", "Nothing is installed yet. " + connection,
         "Гру ще не встановлено. " + connectionUk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher(build);
        if (c.installed) {
            launcher.model.verify();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.model.busy(); }, 20'000));
            ASSERT_TRUE(launcher.model.installed());
            launcher.channel.serve(launcher.signer, 2, next);
        }
        c.reach(launcher);
        ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.hasIssue(); }, 20'000));
        for (const bool uk : {false, true}) {
            SCOPED_TRACE(uk ? "uk" : "en");
            launcher.model.setUk(uk);
            EXPECT_EQ(launcher.text("stateTitle").toStdString(), uk ? c.titleUk : c.title);
            EXPECT_EQ(launcher.text("detail").toStdString(), uk ? c.detailUk : c.detail);
        }
    }
}

// A game that ends within its first seconds other than well brings the window back with how it
// ended, and Retry and Verify; one that ends well, or runs on, leaves the launcher to quit.
TEST(LauncherView, tellsOfAGameThatEndedAtItsStart) {
    struct Case {
        const char* name;
        std::optional<int> status; // the game's wait status; none: it runs on
        const char* english;       // the title, when the window comes back
        const char* ukrainian;
    };
    const Case cases[] = {
        {"aborted", SIGABRT, "The game closed unexpectedly (signal 6)",
         "Гра несподівано закрилася (сигнал 6)"},
        {"exited with 1", 1 << 8, "The game closed unexpectedly (status 1)",
         "Гра несподівано закрилася (код 1)"},
        {"exited with 0", 0, nullptr, nullptr},
        {"runs on", std::nullopt, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher;
        launcher.platform.endsWith = c.status;
        launcher.model.play(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.watching(); }, 10'000));
        if (!c.english) {
            // Hidden; the launcher quits once the game ended well or ran through its first
            // seconds.
            EXPECT_TRUE(QTest::qWaitFor([&] { return launcher.platform.terminated > 0; },
                                        2 * Model::watchFor.count()));
            EXPECT_FALSE(launcher.window->isVisible());
            EXPECT_FALSE(launcher.model.hasIssue());
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.window->isVisible(); }, 10'000));
        EXPECT_EQ(launcher.platform.terminated, 0);
        EXPECT_FALSE(launcher.model.busy());
        EXPECT_EQ(launcher.buttons(),
                  (QStringList{QStringLiteral("retry"), QStringLiteral("verify")}));
        for (const bool uk : {false, true}) {
            SCOPED_TRACE(uk ? "uk" : "en");
            launcher.model.setUk(uk);
            EXPECT_EQ(launcher.text("stateTitle"), QString::fromUtf8(uk ? c.ukrainian : c.english));
            EXPECT_EQ(launcher.item("verify")->property("title").toString(),
                      uk ? QStringLiteral("Перевірити") : QStringLiteral("Verify"));
        }
        // Verify checks the files and stays, saying what it found.
        launcher.model.setUk(false);
        launcher.click("verify");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.model.busy(); }, 10'000));
        EXPECT_FALSE(launcher.model.hasIssue()) << launcher.model.detail().toStdString();
        EXPECT_EQ(launcher.platform.opened.size(), 1U);
        EXPECT_EQ(launcher.model.detail(),
                  QStringLiteral("The game files were checked: every one is intact."));
    }
}

TEST(LauncherView, languageSwitchFlipsEveryLabelTogether) {
    Launcher launcher;
    launcher.install();
    launcher.model.setUk(false);
    const QString gameTitle = launcher.text("gameTitle");
    const QString header = launcher.text("headerText");
    const QString platformText = launcher.text("platformText");
    // Linux and the machine's architecture, as the kernel names it.
    struct utsname system {};
    ASSERT_EQ(::uname(&system), 0);
    EXPECT_EQ(platformText, QStringLiteral("Linux    ·    ") + QString::fromUtf8(system.machine));

    struct Texts {
        const char* label;
        const char* tooltip;
        const char* play;
        const char* offline;
        const char* version;
        const char* title;
    };
    const Texts english{"EN  /  UA",    "Українська",   "Play",
                        "Play offline", "Launcher 1.0", "Ready to play"};
    const Texts ukrainian{"EN  /  УКР",   "English",     "Грати",
                          "Грати офлайн", "Лаунчер 1.0", "Готово до гри"};
    const Texts* sequence[] = {&english, &ukrainian, &english};
    for (std::size_t i = 0; i < std::size(sequence); ++i) {
        const Texts* expected = sequence[i];
        SCOPED_TRACE(expected->label);
        if (i > 0) {
            launcher.click("language");
            // Away, so that the switch is seen at rest rather than hovered.
            QTest::mouseMove(launcher.window.get(), QPoint(820, 300));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return !launcher.item("language")->property("hovered").toBool(); }, 5'000));
        }
        EXPECT_EQ(launcher.text("language"), QString::fromUtf8(expected->label));
        // The language in use is the one underlined, and drawn brighter than the other.
        const bool uk = expected == &ukrainian;
        QQuickItem* inUse = launcher.item(uk ? "ukrainian" : "english");
        QQuickItem* other = launcher.item(uk ? "english" : "ukrainian");
        EXPECT_TRUE(inUse->property("font").value<QFont>().underline());
        EXPECT_FALSE(other->property("font").value<QFont>().underline());
        EXPECT_GT(inUse->property("color").value<QColor>().alphaF(),
                  other->property("color").value<QColor>().alphaF());
        EXPECT_EQ(launcher.item("language")->property("tooltip").toString(),
                  QString::fromUtf8(expected->tooltip));
        EXPECT_EQ(launcher.item("play")->property("title").toString(),
                  QString::fromUtf8(expected->play));
        EXPECT_EQ(launcher.item("offline")->property("title").toString(),
                  QString::fromUtf8(expected->offline));
        EXPECT_EQ(launcher.text("version"), QString::fromUtf8(expected->version));
        EXPECT_EQ(launcher.text("stateTitle"), QString::fromUtf8(expected->title));
        EXPECT_EQ(launcher.text("detail"), launcher.model.detail());
        // What is the same in both languages stays.
        EXPECT_EQ(launcher.text("gameTitle"), gameTitle);
        EXPECT_EQ(launcher.text("headerText"), header);
        EXPECT_EQ(launcher.text("platformText"), platformText);
    }
    // Each click went to the Model, which stored the choice.
    const std::vector<std::pair<QString, bool>> clicks{{QStringLiteral("uk"), true},
                                                       {QStringLiteral("uk"), false}};
    EXPECT_EQ(std::vector(launcher.platform.stored.end() - 2, launcher.platform.stored.end()),
              clicks);
}

} // namespace
} // namespace velmora::test
