#include "tests/ui/launcher.h"

#include "engine/errors/network.h"
#include "engine/format/names.h"
#include "engine/net/download.h"

#include <QAccessible>
#include <QPointer>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace velmora::test {
namespace {

// The centre of an item, in the window.
QPoint centre(const Launcher& launcher, const char* name) {
    const QQuickItem* item = launcher.item(name);
    return (launcher.at(name) + QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Fails every fetch, so that the next attempt ends in the failed state at once.
void failing(Launcher& launcher) {
    launcher.channel.fail(std::make_exception_ptr(NetworkError(7, "connection refused")));
}

// The second click of a double-click lands on the button that the first one brought in its
// place: Cancel after Install & play or Retry, Retry after a Play that fails at once.
TEST(Input, theSecondClickOfADoubleClickIsIgnored) {
    struct Case {
        const char* name;
        std::function<void(Launcher&)> reach; // the state before the first click
        const char* first;                    // the button clicked
        const char* second;                   // the button under the pointer afterwards
    };
    const Case cases[] = {
        {"install & play, then cancel", [](Launcher& l) { l.channel.hold(manifestName); },
         "install", "cancel"},
        {"retry, then cancel",
         [](Launcher& l) {
             failing(l);
             l.model.play(false);
             ASSERT_TRUE(QTest::qWaitFor([&] { return l.model.hasIssue(); }, 10'000));
             l.channel.fail(nullptr);
             l.channel.hold(manifestName);
         },
         "retry", "cancel"},
        {"play fails at once, then retry",
         [](Launcher& l) {
             l.install();
             failing(l);
         },
         "play", "retry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher;
        c.reach(launcher);
        ASSERT_TRUE(launcher.settle(c.first));
        const QPoint at = centre(launcher, c.first);
        const int fetches = launcher.channel.calls(manifestName);
        QTest::mouseClick(launcher.window.get(), Qt::LeftButton, {}, at);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return launcher.buttons().value(0) == QString::fromUtf8(c.second); }, 10'000));
        const QStringList row = launcher.buttons();
        QTest::qWait(150);
        QTest::mouseClick(launcher.window.get(), Qt::LeftButton, {}, at);
        // Long enough for a cancelled attempt to have ended.
        QTest::qWait(200);
        // The second click changed nothing: no cancel, no second attempt.
        EXPECT_EQ(launcher.buttons(), row);
        if (std::string_view(c.second) == "cancel") {
            ASSERT_TRUE(launcher.model.busy());
            ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.channel.waiting(); }, 10'000));
        }
        ASSERT_EQ(launcher.channel.calls(manifestName), fetches + 1);

        // Once it has stood, the button takes a click.
        launcher.click(c.second);
        if (std::string_view(c.second) == "cancel")
            EXPECT_TRUE(QTest::qWaitFor([&] { return !launcher.model.busy(); }, 10'000));
        else
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return launcher.channel.calls(manifestName) == fetches + 2; }, 10'000));
        EXPECT_FALSE(launcher.model.hasIssue() && std::string_view(c.second) == "cancel");
    }
}

// Every change of the Model notifies the view, a progress report included; the buttons stay the
// same items as long as the row offers the same buttons, so a button under the pointer keeps its
// hover, its focus and its readiness to be clicked.
TEST(Input, buttonsOutliveChangesThatKeepTheRow) {
    Launcher launcher;
    ASSERT_TRUE(launcher.playUntil(FakeChannel::object(gameProgram)));
    ASSERT_TRUE(launcher.settle("cancel"));
    const QPointer<QQuickItem> cancel = launcher.item("cancel");
    for (int i = 0; i < 3; ++i)
        launcher.model.setUk(!launcher.model.uk());
    QCoreApplication::processEvents();
    EXPECT_EQ(launcher.item("cancel"), cancel.data());
    EXPECT_TRUE(cancel->property("settled").toBool());
}

// A key to send to the window, and what must hold after it.
struct Step {
    Qt::Key key;
    const char* focus;                    // the item with the keyboard's focus afterwards
    std::function<bool(Launcher&)> check; // or null
};

void run(Launcher& launcher, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
        QQuickItem* focused = launcher.window->activeFocusItem();
        if (focused && focused->property("settled").isValid()) {
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return focused->property("settled").toBool(); }, 5'000));
        }
        QTest::keyClick(launcher.window.get(), step.key);
        if (step.check) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return step.check(launcher); }, 10'000));
        }
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return launcher.window->activeFocusItem() == launcher.item(step.focus); }, 5'000))
            << "focus on " << step.focus;
    }
}

TEST(Input, theKeyboardAloneDrivesTheWindow) {
    const auto busy = [](Launcher& l) { return l.model.busy(); };
    const auto idle = [](Launcher& l) { return !l.model.busy(); };
    struct Case {
        const char* name;
        bool installed;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"Tab walks the rows in order and wraps",
         true,
         {{Qt::Key_Tab, "offline", nullptr},
          {Qt::Key_Tab, "language", nullptr},
          {Qt::Key_Tab, "play", nullptr},
          {Qt::Key_Backtab, "language", nullptr}}},
        {"the arrows walk the controls as Tab does, onwards to the right and down",
         true,
         {{Qt::Key_Right, "offline", nullptr},
          {Qt::Key_Down, "language", nullptr},
          {Qt::Key_Right, "play", nullptr},
          {Qt::Key_Left, "language", nullptr},
          {Qt::Key_Up, "offline", nullptr}}},
        {"Return installs and plays, Escape cancels",
         false,
         {{Qt::Key_Return, "cancel", busy}, {Qt::Key_Escape, "install", idle}}},
        {"Space presses the focused button",
         true,
         {{Qt::Key_Tab, "offline", nullptr}, {Qt::Key_Space, "retry", idle}}},
        {"Enter on Cancel cancels",
         false,
         {{Qt::Key_Enter, "cancel", busy}, {Qt::Key_Enter, "install", idle}}},
        {"Space on the language switch switches",
         false,
         {{Qt::Key_Backtab, "language", nullptr},
          {Qt::Key_Space, "language", [](Launcher& l) { return l.model.uk(); }},
          {Qt::Key_Return, "language", [](Launcher& l) { return !l.model.uk(); }}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher;
        launcher.channel.hold(manifestName);
        if (c.installed)
            launcher.install(); // a record the engine refuses: an offline attempt fails
        launcher.window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(launcher.window.get()));
        // The primary button holds the focus in a fresh window, with no ring until a key is used.
        const char* primary = c.installed ? "play" : "install";
        EXPECT_EQ(launcher.window->activeFocusItem(), launcher.item(primary));
        EXPECT_FALSE(launcher.root()->property("keyboard").toBool());
        run(launcher, c.steps);
        EXPECT_TRUE(launcher.root()->property("keyboard").toBool());
    }
}

// Only keys that move the focus or press a control turn the focus rings on: a modifier or a
// letter says nothing of where the player's focus is.
TEST(Input, onlyKeysThatMoveOrPressShowTheFocus) {
    Launcher launcher;
    launcher.install();
    launcher.window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(launcher.window.get()));
    for (const Qt::Key key : {Qt::Key_Alt, Qt::Key_Shift, Qt::Key_Control, Qt::Key_A, Qt::Key_F5}) {
        QTest::keyClick(launcher.window.get(), key);
        EXPECT_FALSE(launcher.root()->property("keyboard").toBool()) << key;
    }
    QTest::keyClick(launcher.window.get(), Qt::Key_Tab);
    EXPECT_TRUE(launcher.root()->property("keyboard").toBool());
}

// A button that takes the place of another under a pointer that has not moved looks hovered at
// once, and one beside it does not.
TEST(Input, aButtonThatAppearsUnderAStillPointerLooksHovered) {
    Launcher launcher;
    launcher.install();
    launcher.channel.fail(std::make_exception_ptr(NetworkError(7, "connection refused")));
    QQuickWindow* window = launcher.window.get();
    const QPoint onPrimary = (launcher.at("play") + QPointF(20, 20)).toPoint();
    QTest::mouseMove(window, onPrimary);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return launcher.item("play")->property("lit").toBool(); }, 5'000));
    EXPECT_FALSE(launcher.item("offline")->property("lit").toBool());
    launcher.model.play(false);
    ASSERT_EQ(launcher.buttons(), QStringList{QStringLiteral("cancel")});
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return launcher.item("cancel")->property("lit").toBool(); }, 1'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.hasIssue(); }, 10'000));
    ASSERT_EQ(launcher.buttons(),
              (QStringList{QStringLiteral("retry"), QStringLiteral("offline")}));
    QTest::qWait(300);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return launcher.item("retry")->property("lit").toBool(); }, 1'000));
    EXPECT_FALSE(launcher.item("offline")->property("lit").toBool());
    // The pointer moves on to the other button: the looks follow it.
    QTest::mouseMove(window, (launcher.at("offline") + QPointF(20, 20)).toPoint());
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return launcher.item("offline")->property("lit").toBool(); }, 5'000));
    EXPECT_FALSE(launcher.item("retry")->property("lit").toBool());
}

TEST(Input, aHeldKeyPressesOnce) {
    Launcher launcher;
    launcher.channel.hold(manifestName);
    launcher.window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(launcher.window.get()));
    ASSERT_TRUE(launcher.settle("install"));
    QTest::keyPress(launcher.window.get(), Qt::Key_Return);
    ASSERT_TRUE(launcher.model.busy());
    ASSERT_TRUE(launcher.settle("cancel"));
    ASSERT_EQ(launcher.window->activeFocusItem(), launcher.item("cancel"));
    // The key repeats while it is held, long after Cancel has appeared.
    for (int i = 0; i < 5; ++i) {
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
        QCoreApplication::sendEvent(launcher.window.get(), &repeat);
    }
    QTest::keyRelease(launcher.window.get(), Qt::Key_Return);
    // Long enough for a cancelled attempt to have ended.
    QTest::qWait(200);
    EXPECT_TRUE(launcher.model.busy());
    EXPECT_TRUE(launcher.channel.waiting());
}

// Walks the accessible tree from the window: every control a player can press, in the order a
// screen reader reads them, with its role and name.
void buttons(QAccessibleInterface* node,
             std::vector<std::pair<QString, QAccessibleInterface*>>& out, QStringList& texts) {
    if (node->role() == QAccessible::Button)
        out.emplace_back(node->text(QAccessible::Name), node);
    if (node->role() == QAccessible::StaticText)
        texts << node->text(QAccessible::Name);
    for (int i = 0; i < node->childCount(); ++i)
        if (QAccessibleInterface* child = node->child(i))
            buttons(child, out, texts);
}

TEST(Input, theAccessibleTreeNamesEveryControl) {
    struct Case {
        const char* name;
        bool installed;
        bool uk;
        QStringList names;
    };
    const Case cases[] = {
        {"installed, English",
         true,
         false,
         {QStringLiteral("Українська"), QStringLiteral("Play"), QStringLiteral("Play offline")}},
        {"nothing installed, Ukrainian",
         false,
         true,
         {QStringLiteral("English"), QStringLiteral("Встановити й грати")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher;
        if (c.installed)
            launcher.install();
        launcher.model.setUk(c.uk);
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(launcher.window.get());
        ASSERT_NE(window, nullptr);
        std::vector<std::pair<QString, QAccessibleInterface*>> found;
        QStringList texts;
        buttons(window, found, texts);
        QStringList names;
        for (const auto& [name, node] : found)
            names << name;
        EXPECT_EQ(names, c.names);
        // The state lines are read too.
        EXPECT_TRUE(texts.contains(launcher.model.title())) << texts.join(u'|').toStdString();
        EXPECT_TRUE(texts.contains(launcher.model.detail())) << texts.join(u'|').toStdString();

        // The screen reader's press runs the button's action, like a click.
        ASSERT_FALSE(found.empty());
        QAccessibleInterface* primary = found[1].second;
        ASSERT_NE(primary->actionInterface(), nullptr);
        ASSERT_TRUE(launcher.settle(c.installed ? "play" : "install"));
        launcher.channel.hold(manifestName);
        primary->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_TRUE(QTest::qWaitFor([&] { return launcher.model.busy(); }, 5'000));
    }
}

} // namespace
} // namespace velmora::test
