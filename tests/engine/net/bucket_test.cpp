#include "engine/net/internal/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The rate limit's bucket: a piece may be taken while it holds anything, taking may leave it below
// empty, and the wait is what the debt takes to pay off at the rate; it never holds more than a
// tenth of a second's worth, however long nobody took from it.
TEST(Bucket, letsAPieceGoWhileItHoldsAnythingAndOwesTheRest) {
    constexpr std::int64_t rate = 1 << 20; // bytes per second
    Bucket bucket(rate);
    EXPECT_EQ(bucket.rate(), rate);
    // Idle for longer than a tenth of a second: it holds a tenth of a second's worth, no more, so
    // a second's worth taken at once leaves nine tenths owed.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(bucket.take(rate));
    EXPECT_FALSE(bucket.take(1));
    const auto owed = bucket.wait();
    EXPECT_GT(owed, 850ms);
    EXPECT_LE(owed, 901ms);
    // Once the debt is paid, the next piece goes.
    std::this_thread::sleep_for(owed);
    EXPECT_TRUE(bucket.take(1));
}

} // namespace
} // namespace velmora
