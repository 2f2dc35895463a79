#include "engine/update/pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A run as the pace sees it: a look every 100 ms, each of the bytes fetched and done so far.
struct Look {
    std::chrono::milliseconds at;
    std::int64_t fetched;
    std::int64_t done;
};

// Looks of a stretch from `from` to `to`: fetched and done grow by these many bytes a second.
void stretch(std::vector<Look>& looks, std::chrono::milliseconds from, std::chrono::milliseconds to,
             std::int64_t fetchedRate, std::int64_t doneRate) {
    std::int64_t fetched = looks.empty() ? 0 : looks.back().fetched;
    std::int64_t done = looks.empty() ? 0 : looks.back().done;
    for (auto at = from; at <= to; at += 100ms) {
        looks.push_back({at, fetched, done});
        fetched += fetchedRate / 10;
        done += doneRate / 10;
    }
}

TEST(Pace, givesTheRateAndTheTimeLeftOnlyOfASteadyDownload) {
    constexpr std::int64_t total = 1'000'000'000;
    constexpr std::int64_t mb = 1'000'000;
    struct Case {
        const char* name;
        std::vector<Look> looks;
        std::chrono::milliseconds asked;  // when the figures are read
        std::optional<double> rate;       // bytes a second, within 2 %
        std::optional<std::int64_t> left; // seconds, within 2 %
    };
    std::vector<Case> cases;
    {
        Case c{"a steady download", {}, 4000ms, 10.0 * mb, std::nullopt};
        stretch(c.looks, 0ms, 4000ms, 10 * mb, 10 * mb);
        c.left = (total - c.looks.back().done) / (10 * mb);
        cases.push_back(c);
    }
    {
        Case c{"not yet steady", {}, 1500ms, std::nullopt, std::nullopt};
        stretch(c.looks, 0ms, 1500ms, 10 * mb, 10 * mb);
        cases.push_back(c);
    }
    {
        Case c{"copies only: nothing downloaded", {}, 4000ms, std::nullopt, std::nullopt};
        stretch(c.looks, 0ms, 4000ms, 0, 100 * mb);
        cases.push_back(c);
    }
    {
        Case c{"a download that stalled", {}, 5000ms, std::nullopt, std::nullopt};
        stretch(c.looks, 0ms, 3000ms, 10 * mb, 10 * mb);
        stretch(c.looks, 3100ms, 5000ms, 0, 0);
        cases.push_back(c);
    }
    {
        Case c{"after a stall the figures wait to be steady again",
               {},
               6000ms,
               std::nullopt,
               std::nullopt};
        stretch(c.looks, 0ms, 3000ms, 10 * mb, 10 * mb);
        stretch(c.looks, 3100ms, 5000ms, 0, 0);
        stretch(c.looks, 5100ms, 6000ms, 10 * mb, 10 * mb);
        cases.push_back(c);
    }
    {
        Case c{"the last seconds count, not the start", {}, 12000ms, 10.0 * mb, std::nullopt};
        stretch(c.looks, 0ms, 6000ms, 1 * mb, 1 * mb);
        stretch(c.looks, 6100ms, 12000ms, 10 * mb, 10 * mb);
        c.left = (total - c.looks.back().done) / (10 * mb);
        cases.push_back(c);
    }
    {
        // Half of each chunk comes from the installed build: the time left follows what is
        // done, the rate what is downloaded.
        Case c{"downloads between copies", {}, 4000ms, 5.0 * mb, std::nullopt};
        stretch(c.looks, 0ms, 4000ms, 5 * mb, 10 * mb);
        c.left = (total - c.looks.back().done) / (10 * mb);
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pace::Clock::time_point start{};
        Pace pace;
        for (const Look& look : c.looks)
            pace.note(start + look.at, look.fetched, look.done, total);
        const auto now = start + c.asked;
        ASSERT_EQ(pace.rate(now).has_value(), c.rate.has_value());
        ASSERT_EQ(pace.left(now).has_value(), c.left.has_value());
        if (c.rate) {
            EXPECT_NEAR(*pace.rate(now), *c.rate, *c.rate * 0.02);
        }
        if (c.left) {
            EXPECT_NEAR(static_cast<double>(pace.left(now)->count()), static_cast<double>(*c.left),
                        static_cast<double>(*c.left) * 0.02 + 1);
        }
        // Read a while later with no look between, the download is not under way any more.
        EXPECT_FALSE(pace.rate(now + 2s));
        pace.reset();
        EXPECT_FALSE(pace.rate(now));
    }
}

} // namespace
} // namespace velmora
