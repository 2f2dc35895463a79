#include "engine/format/names.h"
#include "tests/ui/launcher.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora::test {
namespace {

// Colours as fractions of 1.
struct Colour {
    double r, g, b;
};
constexpr Colour gold{0.93, 0.75, 0.48};
constexpr Colour primaryRed{0.56, 0.16, 0.11};
constexpr Colour white{1, 1, 1};

Colour over(Colour top, double alpha, Colour under) {
    return {top.r * alpha + under.r * (1 - alpha), top.g * alpha + under.g * (1 - alpha),
            top.b * alpha + under.b * (1 - alpha)};
}

Colour pixel(const QImage& image, QPoint at) {
    const QColor c = image.pixelColor(at);
    return {c.redF(), c.greenF(), c.blueF()};
}

// What the four background layers give at a pixel: black, the picture scaled to cover, the
// horizontal shade (0.88 → 0.63 → 0 from left to right) and the bottom shade (0 down to 0.38 of
// the height, then up to 0.92 at the bottom).
Colour background(const QImage& picture, QPoint at) {
    const double x = (at.x() + 0.5) / 840;
    const double y = (at.y() + 0.5) / 488;
    const double horizontal = x < 0.5 ? 0.88 + (0.63 - 0.88) * x / 0.5 : 0.63 * (1 - x) / 0.5;
    const double vertical = y < 0.38 ? 0 : 0.92 * (y - 0.38) / (1 - 0.38);
    const Colour scene = pixel(picture, at);
    const double keep = (1 - horizontal) * (1 - vertical);
    return {scene.r * keep, scene.g * keep, scene.b * keep};
}

// Within two steps of 255 per channel, plus what smoothing the picture costs.
void expectNear(Colour expected, Colour actual, const std::string& where, double slack = 0) {
    const double tolerance = (2.5 + slack) / 255;
    EXPECT_NEAR(actual.r, expected.r, tolerance) << where << " red";
    EXPECT_NEAR(actual.g, expected.g, tolerance) << where << " green";
    EXPECT_NEAR(actual.b, expected.b, tolerance) << where << " blue";
}

std::string name(QPoint at) {
    return "(" + std::to_string(at.x()) + ", " + std::to_string(at.y()) + ")";
}

class Rendering : public ::testing::Test {
  protected:
    void SetUp() override {
        const QImage source(QStringLiteral(":/velmora/TheaterNight.png"));
        ASSERT_FALSE(source.isNull());
        // The picture has the window's proportions, so covering it only scales it.
        picture = source.scaled(840, 488, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }

    QImage grab(Launcher& launcher) {
        QImage image = launcher.window->grabWindow();
        EXPECT_EQ(image.size(), QSize(840, 488));
        return image;
    }

    QImage picture;
};

TEST_F(Rendering, drawsThePictureUnderBothShades) {
    Launcher launcher;
    const QImage image = grab(launcher);
    // Open background right of the text and above and below the bar, inside the frame.
    for (const int x : {620, 700, 780, 820})
        for (const int y : {70, 130, 190, 330, 400, 440}) {
            const QPoint at(x, y);
            expectNear(background(picture, at), pixel(image, at), name(at), 6);
        }
}

TEST_F(Rendering, drawsTheFrameInsetTwelvePoints) {
    Launcher launcher;
    const QImage image = grab(launcher);
    for (const QPoint at : {QPoint(12, 120), QPoint(827, 200), QPoint(700, 12), QPoint(600, 475)}) {
        expectNear(over(gold, 0.32, background(picture, at)), pixel(image, at), name(at), 6);
        // Only one point wide: the pixels either side are background.
        const QPoint inside = at.x() == 12 || at.x() == 827 ? at + QPoint(at.x() == 12 ? 1 : -1, 0)
                                                            : at + QPoint(0, at.y() == 12 ? 1 : -1);
        expectNear(background(picture, inside), pixel(image, inside), name(inside), 6);
    }
}

TEST_F(Rendering, fillsPrimaryAndSecondaryButtonsWithAGoldOutline) {
    {
        SCOPED_TRACE("primary");
        Launcher launcher;
        const QImage image = grab(launcher);
        const QPoint corner = launcher.at("install").toPoint();
        expectNear(primaryRed, pixel(image, corner + QPoint(4, 4)), "fill");
        // The outline takes the rectangle's outermost point, in place of the fill.
        const QPoint edge = corner + QPoint(0, 20);
        expectNear(over(gold, 0.48, background(picture, edge)), pixel(image, edge), "outline", 3);
    }
    {
        SCOPED_TRACE("secondary");
        Launcher launcher;
        launcher.install();
        ASSERT_EQ(launcher.buttons(),
                  (QStringList{QStringLiteral("play"), QStringLiteral("offline")}));
        const QImage image = grab(launcher);
        const QPoint corner = launcher.at("offline").toPoint();
        const QPoint in = corner + QPoint(4, 4);
        expectNear(over({0, 0, 0}, 0.6, background(picture, in)), pixel(image, in), "fill", 3);
        const QPoint edge = corner + QPoint(0, 20);
        expectNear(over(gold, 0.48, background(picture, edge)), pixel(image, edge), "outline", 3);
    }
}

TEST_F(Rendering, drawsTheBarsFillOverItsTrack) {
    const std::string rest = pattern(750'000, 2);
    Launcher launcher(
        {{"Contents/Info.plist", pattern(250'000, 1)}, {std::string(executablePath), rest, true}});
    ASSERT_TRUE(launcher.playUntil(FakeChannel::object(rest)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.model.done() == 250'000; }, 10'000));
    const QImage image = grab(launcher);
    const QPoint track = launcher.at("track").toPoint() + QPoint(0, 1);
    // 189 points of gold, then the track: white at 0.16 over the background.
    for (const int x : {1, 100, 187})
        expectNear(gold, pixel(image, track + QPoint(x, 0)), "fill at " + std::to_string(x));
    for (const int x : {191, 400, 750}) {
        const QPoint at = track + QPoint(x, 0);
        expectNear(over(white, 0.16, background(picture, at)), pixel(image, at),
                   "track at " + std::to_string(x), 6);
    }
}

// The sum of an item's pixels, as fractions of 1: how bright it is drawn.
double brightness(const QImage& image, const QRect& area) {
    double sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const Colour c = pixel(image, QPoint(x, y));
            sum += c.r + c.g + c.b;
        }
    return sum;
}

double lightness(Colour c) {
    return c.r + c.g + c.b;
}

double distance(Colour a, Colour b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

// Each control at rest, with the pointer on it, and pressed (then let go away from it, so that
// nothing runs): the three looks differ visibly, and the rest look returns when the pointer
// leaves.
TEST_F(Rendering, showsHoverAndPressedLooks) {
    struct Case {
        const char* name;
        bool installed;
        bool fill; // a button with a fill and an outline, else the language switch's label
    };
    const Case cases[] = {
        {"install", false, true},
        {"offline", true, true},
        {"language", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher;
        if (c.installed)
            launcher.install();
        QQuickWindow* window = launcher.window.get();
        QQuickItem* item = launcher.item(c.name);
        const QPoint corner = launcher.at(c.name).toPoint();
        const QRect area(corner, QSize(int(item->width()), int(item->height())));
        const QPoint centre = area.center();
        const QPoint away(820, 300);

        struct Look {
            Colour fill, outline;
            double label;
        };
        const auto look = [&] {
            const QImage image = grab(launcher);
            return Look{pixel(image, corner + QPoint(4, 4)), pixel(image, corner + QPoint(0, 20)),
                        brightness(image, area)};
        };
        QTest::mouseMove(window, away);
        const Look rest = look();
        QTest::mouseMove(window, centre);
        ASSERT_TRUE(QTest::qWaitFor([&] { return item->property("hovered").toBool(); }, 5'000));
        const Look hover = look();
        QTest::mousePress(window, Qt::LeftButton, {}, centre);
        ASSERT_TRUE(item->property("down").toBool());
        const Look pressed = look();
        QTest::mouseMove(window, away);
        QTest::mouseRelease(window, Qt::LeftButton, {}, away);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !item->property("hovered").toBool(); }, 5'000));
        const Look after = look();
        EXPECT_FALSE(launcher.model.busy());

        if (c.fill) {
            // A visible step, not a rounding difference: at least 8 of 255 summed over channels.
            const double step = 8.0 / 255;
            EXPECT_GT(distance(hover.fill, rest.fill), step);
            EXPECT_GT(distance(pressed.fill, rest.fill), step);
            EXPECT_GT(distance(pressed.fill, hover.fill), step);
            EXPECT_GT(lightness(hover.outline), lightness(rest.outline) + step);
            EXPECT_GT(lightness(pressed.outline), lightness(rest.outline) + step);
            expectNear(rest.fill, after.fill, "fill after");
            expectNear(rest.outline, after.outline, "outline after");
        } else {
            EXPECT_GT(hover.label, rest.label * 1.05);
            EXPECT_LT(pressed.label, rest.label * 0.95);
            EXPECT_NEAR(after.label, rest.label, rest.label * 0.001);
        }
    }
}

// The focus ring is gold, a few points outside the focused control, and shows once the player
// uses the keyboard; the primary button holds the focus from the start without one.
TEST_F(Rendering, drawsAFocusRingOnceThePlayerTypes) {
    Launcher launcher;
    launcher.install();
    QQuickWindow* window = launcher.window.get();
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    const auto ring = [&](const char* name) {
        return launcher.at(name).toPoint() + QPoint(-3, 20); // in the ring, left of the edge
    };
    QImage image = grab(launcher);
    expectNear(background(picture, ring("play")), pixel(image, ring("play")), "no ring", 6);

    QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_EQ(window->activeFocusItem(), launcher.item("offline"));
    image = grab(launcher);
    expectNear(gold, pixel(image, ring("offline")), "ring on the focused button");
    expectNear(background(picture, ring("play")), pixel(image, ring("play")), "none elsewhere", 6);

    // The pointer used again: the ring goes, the focus stays; the next key brings the ring back.
    QTest::mouseMove(window, QPoint(820, 300));
    EXPECT_FALSE(launcher.root()->property("keyboard").toBool());
    image = grab(launcher);
    expectNear(background(picture, ring("offline")), pixel(image, ring("offline")),
               "no ring after the pointer moved", 6);
    EXPECT_EQ(window->activeFocusItem(), launcher.item("offline"));
    QTest::keyClick(window, Qt::Key_Right);
    ASSERT_EQ(window->activeFocusItem(), launcher.item("language"));
    EXPECT_TRUE(launcher.root()->property("keyboard").toBool());
}

} // namespace
} // namespace velmora::test
