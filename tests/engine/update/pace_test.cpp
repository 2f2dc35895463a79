#include "engine/update/pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr double mib = 1024 * 1024;

// Where a run stands at a moment: the bytes received so far, and what the time left counts.
struct Point {
    double received;
    double done;
};

// A way bytes arrive, from the time the run begins, in seconds, and what a player should read of
// it then: the rate the line carries, and the seconds the rest truly takes.
struct Pattern {
    const char* name;
    std::function<Point(double)> at;
    std::function<double(double)> rate;
    std::function<double(double)> left;
    double total;
    double seconds; // how long it is watched
};

// What may move and how far, once the figures are given.
struct Bounds {
    double shownBy;  // seconds from the download's start by which the figures are given
    double settled;  // seconds after which the figures must be near the truth
    double rateOff;  // the most the rate may be off the line's, as a share of it
    double rateStep; // the most the rate may move between two reads half a second apart
    double leftOff;  // the most the time left may be off the truth, as a share of it (5 s at least)
    int rises;       // how many times the time left may go up
    double riseMost; // by how many seconds at most, each time
};

// The reads of the figures, twice a second as the window takes them, with a look at the run every
// tenth of a second before each.
struct Read {
    double t;
    std::optional<double> rate;
    std::optional<double> left;
};

std::vector<Read> watch(const Pattern& pattern) {
    const Pace::Clock::time_point start{};
    Pace pace;
    std::vector<Read> reads;
    for (int tenth = 0; tenth <= static_cast<int>(pattern.seconds * 10); ++tenth) {
        const double t = tenth / 10.0;
        const auto now = start + std::chrono::duration_cast<Pace::Clock::duration>(
                                     std::chrono::duration<double>(t));
        const Point point = pattern.at(t);
        pace.note(now, static_cast<std::int64_t>(point.received),
                  static_cast<std::int64_t>(point.done), static_cast<std::int64_t>(pattern.total));
        if (tenth % 5 != 0)
            continue;
        Read read{t, pace.rate(now), std::nullopt};
        if (const auto left = pace.left(now))
            read.left = static_cast<double>(left->count());
        EXPECT_EQ(read.rate.has_value(), read.left.has_value()) << "at " << t << " s";
        reads.push_back(read);
    }
    return reads;
}

// Counts arrivals of `size` bytes at the given times.
double arrived(const std::vector<double>& times, double size, double t) {
    return size *
           static_cast<double>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
}

// Checks the reads of a download that goes on from `from` to the end against bounds.
void expectWithin(const Pattern& pattern, const std::vector<Read>& reads, double from,
                  const Bounds& bounds) {
    const auto shown =
        std::find_if(reads.begin(), reads.end(), [&](const Read& r) { return r.rate.has_value(); });
    ASSERT_NE(shown, reads.end()) << "the figures never came";
    EXPECT_LE(shown->t, from + bounds.shownBy);
    int rises = 0;
    for (auto read = shown; read != reads.end(); ++read) {
        SCOPED_TRACE("at " + std::to_string(read->t) + " s");
        ASSERT_TRUE(read->rate) << "the figures went";
        const auto before = read - 1;
        if (read != shown) {
            EXPECT_LE(std::abs(*read->rate - *before->rate), bounds.rateStep * *before->rate)
                << *before->rate / mib << " then " << *read->rate / mib << " MiB/s";
            if (*read->left > *before->left) {
                ++rises;
                EXPECT_LE(*read->left - *before->left, bounds.riseMost)
                    << *before->left << " s then " << *read->left << " s";
            }
        }
        if (read->t < from + bounds.settled)
            continue;
        const double rate = pattern.rate(read->t);
        EXPECT_LE(std::abs(*read->rate - rate), bounds.rateOff * rate)
            << *read->rate / mib << " MiB/s for " << rate / mib;
        const double left = pattern.left(read->t);
        EXPECT_LE(std::abs(*read->left - left), std::max(bounds.leftOff * left, 5.0))
            << *read->left << " s for " << left;
    }
    EXPECT_LE(rises, bounds.rises);
}

// The figures of the arrival patterns a slow line gives, within bounds: a steady line, bodies
// that arrive whole every few seconds, a stall, a resume whose first half is in place, a line
// that slows for good.
TEST(Pace, keepsTheFiguresSteadyWhateverTheArrivals) {
    const double total = 300 * mib;
    const double line = 3 * mib;
    const auto steady = [&](double t) {
        // An arrival every 50 ms.
        const double received = std::min(line * std::floor(t * 20) / 20, total);
        return Point{received, received};
    };
    const auto constant = [&](double) { return line; };
    const auto rest = [&](double t) { return (total - line * t) / line; };

    // 8 MiB bodies, whole, about one every 2.7 s at the line's rate, each gap up to 15 % off.
    std::vector<double> bodies;
    {
        const double offs[] = {0.1, -0.15, 0.05, 0.15, -0.05, -0.1, 0.0, 0.12, -0.12};
        double t = 0;
        for (int i = 0; t < 120; ++i) {
            t += 8 * mib / line * (1 + offs[i % std::size(offs)]);
            bodies.push_back(t);
        }
    }
    const auto bursty = [&](double t) {
        const double received = arrived(bodies, 8 * mib, t);
        return Point{received, received};
    };

    // Stalled from 30 s to 40 s.
    const auto stalled = [&](double t) {
        const double carried = t < 30 ? t : t < 40 ? 30 : t - 10;
        return steady(carried);
    };

    // Half the build in place from a stopped run, proved in the first half second with nothing
    // received; the rest downloaded, put in place as it arrives.
    const auto resumed = [&](double t) {
        if (t < 0.5)
            return Point{0, total / 2 * std::floor(t / 0.025) / 20};
        const Point download = steady(t - 0.5);
        return Point{download.received, total / 2 + download.received};
    };

    // 4 MiB/s for half a minute, then 1.5 MiB/s.
    const double fast = 4 * mib;
    const double slow = 1.5 * mib;
    const auto slowing = [&](double t) {
        const double tick = std::floor(t * 20) / 20;
        const double received = tick < 30 ? fast * tick : fast * 30 + slow * (tick - 30);
        return Point{received, received};
    };
    const auto slowingRate = [&](double t) { return t < 30 ? fast : slow; };
    const auto slowingLeft = [&](double t) {
        const double received = slowing(t).received;
        return (total - received) / slowingRate(t);
    };

    struct Case {
        Pattern pattern;
        double from; // when the download begins
        Bounds bounds;
    };
    const Case cases[] = {
        {{"a steady line", steady, constant, rest, total, 90}, 0, {3, 3, 0.02, 0.02, 0.02, 0, 0}},
        {{"bodies that arrive whole", bursty, constant, rest, total, 90},
         bodies.front(),
         {6, 12, 0.15, 0.10, 0.15, 0, 0}},
        {{"a resume, half in place", resumed, constant,
          [&](double t) { return (total / 2 - line * (t - 0.5)) / line; }, total, 45},
         0.5,
         {3, 3, 0.02, 0.02, 0.05, 0, 0}},
        // The rate falls by more than half: the time left takes the new estimate once, about
        // settle after the estimate has moved away, and is near the truth within 20 s.
        {{"a line that slows for good", slowing, slowingRate, slowingLeft, total, 80},
         0,
         {3, 3, 0.02, 0.10, 0.05, 1, 120}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern.name);
        const std::vector<Read> reads = watch(c.pattern);
        if (std::string_view(c.pattern.name) == "a line that slows for good") {
            // Near the truth before the change and again 20 s after it.
            std::vector<Read> before, after;
            for (const Read& read : reads)
                (read.t < 30 ? before : after).push_back(read);
            Bounds first = c.bounds;
            first.rises = 0;
            expectWithin(c.pattern, before, 0, first);
            Bounds second = c.bounds;
            second.shownBy = 0;
            second.settled = 20;
            second.rateStep = 0.12;
            second.rateOff = 0.05;
            second.leftOff = 0.15;
            expectWithin(c.pattern, after, 30, second);
        } else {
            expectWithin(c.pattern, reads, c.from, c.bounds);
        }
    }

    // A stall: the figures go once it has lasted Pace::idle, and come back, measured afresh, once
    // the download has gone on again for Pace::steady; either side of it they hold as on a steady
    // line.
    SCOPED_TRACE("a stall");
    const Pattern pattern{"a stall", stalled, constant, rest, total, 70};
    const std::vector<Read> reads = watch(pattern);
    std::vector<Read> before, after;
    for (const Read& read : reads) {
        if (read.t >= 30 + 3.5 && read.t < 40 + 2) {
            EXPECT_FALSE(read.rate) << "at " << read.t << " s";
        }
        if (read.t < 30)
            before.push_back(read);
        if (read.t >= 40)
            after.push_back(read);
    }
    const Bounds bounds{3, 3, 0.02, 0.02, 0.02, 0, 0};
    expectWithin(pattern, before, 0, bounds);
    const Pattern resumed10{"after the stall",
                            stalled,
                            constant,
                            [&](double t) { return (total - line * (t - 10)) / line; },
                            total,
                            70};
    expectWithin(resumed10, after, 40, bounds);
}

TEST(Pace, givesNoFiguresWithoutADownloadAndFollowsWhatIsDone) {
    constexpr std::int64_t total = 1'000'000'000;
    constexpr std::int64_t mb = 1'000'000;
    struct Case {
        const char* name;
        std::int64_t receivedRate; // bytes a second
        std::int64_t doneRate;
        std::chrono::milliseconds asked;
        std::optional<double> rate; // bytes a second, within 2 %
        std::optional<double> left; // seconds, within 2 %
    };
    const Case cases[] = {
        {"not yet steady", 10 * mb, 10 * mb, 1500ms, std::nullopt, std::nullopt},
        {"copies only: nothing downloaded", 0, 100 * mb, 4000ms, std::nullopt, std::nullopt},
        // Half of each chunk comes from the installed build: the time left follows what is
        // done, the rate what is downloaded.
        {"downloads between copies", 5 * mb, 10 * mb, 10000ms, 5.0 * mb,
         (total - 100.0 * mb) / (10 * mb)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pace::Clock::time_point start{};
        Pace pace;
        for (auto at = 0ms; at <= c.asked; at += 100ms)
            pace.note(start + at, c.receivedRate * at.count() / 1000,
                      c.doneRate * at.count() / 1000, total);
        const auto now = start + c.asked;
        ASSERT_EQ(pace.rate(now).has_value(), c.rate.has_value());
        ASSERT_EQ(pace.left(now).has_value(), c.left.has_value());
        if (c.rate) {
            EXPECT_NEAR(*pace.rate(now), *c.rate, *c.rate * 0.02);
            EXPECT_NEAR(static_cast<double>(pace.left(now)->count()), *c.left, *c.left * 0.02 + 1);
        }
        // Read a while later with no look between, the download is not under way any more.
        EXPECT_FALSE(pace.rate(now + 4s));
        pace.reset();
        EXPECT_FALSE(pace.rate(now));
    }
}

} // namespace
} // namespace velmora
