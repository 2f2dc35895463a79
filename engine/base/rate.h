#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace velmora {

// The rate of something that arrives in amounts (the bytes of bodies received, say): what arrived
// over about the last span, per second. It is told the time of each amount rather than reading a
// clock, so a test drives it with times of its own. Not thread-safe.
class Rate {
  public:
    using Clock = std::chrono::steady_clock;

    // span: how far back amounts count. floor: the least time a rate is taken over, so that the
    // first few amounts, close together, do not make it look fast.
    explicit Rate(Clock::duration span, Clock::duration floor = Clock::duration::zero());

    // amount more arrived at now; now never goes back.
    void add(Clock::time_point now, std::int64_t amount);

    // Per second, what arrived within span before now, over the time since the first of it and
    // no less than floor; 0 before anything arrived.
    [[nodiscard]] std::int64_t perSecond(Clock::time_point now) const;

  private:
    Clock::duration span_;
    Clock::duration floor_;
    std::deque<std::pair<Clock::time_point, std::int64_t>> arrivals_; // within span of the last
    std::int64_t sum_ = 0;                                            // of arrivals_
};

} // namespace velmora
