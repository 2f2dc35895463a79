/*
 * Feeds amounts at chosen times to a Rate with a span of 1 s and a floor of 100 ms, then compares
 * the rate it gives at a later time.
 */
#include "engine/base/rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Amounts at times of the test's own, from a start of 0.
TEST(Rate, isWhatArrivedOverTheLastSpanPerSecond) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::chrono::milliseconds, std::int64_t>> arrivals;
        std::chrono::milliseconds now;
        std::int64_t perSecond;
    };
    // The amounts within the span are divided by the time since the first of them, but by 100 ms
    // at least: 1000 at once gives 10,000, and 800 over 400 ms gives 2000. At 2000 ms the arrival
    // at 0 is out, so 600 over 500 ms gives 1200.
    const Case cases[] = {
        {"nothing yet", {}, 500ms, 0},
        {"one amount, taken over the floor", {{0ms, 1000}}, 0ms, 10'000},
        {"steady",
         {{0ms, 100}, {250ms, 100}, {500ms, 100}, {750ms, 100}, {1000ms, 100}},
         1000ms,
         500},
        {"over the time since the first", {{0ms, 400}, {200ms, 400}}, 400ms, 2000},
        {"older than the span no longer count",
         {{0ms, 100'000}, {1500ms, 300}, {2000ms, 300}},
         2000ms,
         1200},
        {"a stall lowers it", {{0ms, 500}, {100ms, 500}}, 1000ms, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rate::Clock::time_point start{};
        Rate rate(1s, 100ms);
        for (const auto& [at, amount] : c.arrivals)
            rate.add(start + at, amount);
        EXPECT_EQ(rate.perSecond(start + c.now), c.perSecond);
    }
}

} // namespace
} // namespace velmora
