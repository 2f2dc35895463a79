/*
 * Keeps timed amounts in a queue beside their running sum, so asking for the rate walks no
 * entries.
 */
#include "engine/base/rate.h"

#include <algorithm>

namespace velmora {

Rate::Rate(Clock::duration span, Clock::duration floor) : span_(span), floor_(floor) {}

void Rate::add(Clock::time_point now, std::int64_t amount) {
    arrivals_.emplace_back(now, amount);
    sum_ += amount;
    // The entry just added has age zero, so a non-negative span ends the loop before the queue
    // empties.
    while (now - arrivals_.front().first > span_) {
        sum_ -= arrivals_.front().second;
        arrivals_.pop_front();
    }
}

std::int64_t Rate::perSecond(Clock::time_point now) const {
    if (arrivals_.empty())
        return 0;
    const auto over = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max<Clock::duration>(now - arrivals_.front().first, floor_));
    // Without a floor, a first amount arriving at now would divide by zero.
    if (over.count() <= 0)
        return 0;
    return sum_ * 1'000'000 / over.count();
}

} // namespace velmora
