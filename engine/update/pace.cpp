#include "engine/update/pace.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

double secondsOf(Pace::Clock::duration span) {
    return std::chrono::duration<double>(span).count();
}

const double tau = secondsOf(Pace::average);

// The shortest time an amount is spread over: amounts taken together arrived together.
constexpr double instant = 0.001;

} // namespace

void Pace::Average::start(Clock::time_point now, std::int64_t count) {
    *this = Average();
    at = now;
    value = count;
}

bool Pace::Average::take(Clock::time_point now, std::int64_t count) {
    if (!at) {
        start(now, count);
        return false;
    }
    if (count <= value)
        return false;
    const double span = std::max(secondsOf(now - *at), instant);
    // What came in the span as if it came evenly through it: each moment weighs e^(-age / tau),
    // so the span's bytes weigh (tau / span)(1 - e^(-span / tau)) and its time tau(1 - e^(...)).
    const double kept = std::exp(-span / tau);
    bytes = bytes * kept + static_cast<double>(count - value) * (tau / span) * (1 - kept);
    seconds = seconds * kept + tau * (1 - kept);
    gap = gap == 0 ? span : 0.8 * gap + 0.2 * span;
    ++growths;
    at = now;
    value = count;
    return true;
}

std::optional<double> Pace::Average::perSecond(Clock::time_point now) const {
    if (!at || seconds <= 0)
        return std::nullopt;
    // A lull past twice the usual gap is time in which nothing came, from then on.
    const double lull = secondsOf(now - *at) - std::max(0.5, 2 * gap);
    if (lull <= 0)
        return bytes / seconds;
    const double kept = std::exp(-lull / tau);
    return bytes * kept / (seconds * kept + tau * (1 - kept));
}

Pace::Clock::duration Pace::Average::stopped() const {
    return std::max<Clock::duration>(
        idle, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(3 * gap)));
}

void Pace::note(Clock::time_point now, std::int64_t received, std::int64_t done,
                std::int64_t total) {
    total_ = total;
    doneNow_ = done;
    if (received_.at && received > received_.value) {
        // A download that had stopped (copies, a check, a stall) is measured afresh, the bytes
        // put in place meanwhile left out.
        if (!since_ || now - *received_.at > received_.stopped()) {
            since_ = now;
            received_.start(now, received);
            done_.start(now, done);
            countedAt_.reset();
            awaySince_.reset();
        }
    }
    received_.take(now, received);
    done_.take(now, done);
    count(now);
}

void Pace::count(Clock::time_point now) {
    if (!holds(now)) {
        countedAt_.reset();
        awaySince_.reset();
        return;
    }
    const std::optional<double> estimated = estimate(now);
    if (!estimated)
        return;
    if (!countedAt_)
        return take(now, *estimated);
    count_ = counted(now);
    countedAt_ = now;
    const double off = std::abs(*estimated - count_);
    if (off > std::max(away * count_, secondsOf(awayAtLeast))) {
        if (!awaySince_ || std::abs(*estimated - awayFrom_) > still * *estimated) {
            awaySince_ = now;
            awayFrom_ = *estimated;
        } else if (now - *awaySince_ >= settle) {
            return take(now, *estimated);
        }
    } else {
        awaySince_.reset();
    }
    // Faster while the count is above the estimate, slower below it; never up.
    speed_ = std::clamp(1 + 4 * (count_ - *estimated) / std::max(*estimated, 1.0), 0.3, 2.0);
}

void Pace::take(Clock::time_point now, double seconds) {
    count_ = seconds;
    countedAt_ = now;
    speed_ = 1;
    awaySince_.reset();
}

void Pace::reset() {
    *this = Pace();
}

bool Pace::holds(Clock::time_point now) const {
    return since_ && received_.at && now - *since_ >= steady &&
           now - *received_.at <= received_.stopped() && received_.growths >= 2;
}

std::optional<double> Pace::estimate(Clock::time_point now) const {
    const std::optional<double> pace = done_.perSecond(now);
    if (!pace || *pace <= 0)
        return std::nullopt;
    return static_cast<double>(std::max<std::int64_t>(total_ - doneNow_, 0)) / *pace;
}

double Pace::counted(Clock::time_point now) const {
    return count_ - secondsOf(now - *countedAt_) * speed_;
}

std::optional<double> Pace::rate(Clock::time_point now) const {
    if (!holds(now))
        return std::nullopt;
    return received_.perSecond(now);
}

std::optional<std::chrono::seconds> Pace::left(Clock::time_point now) const {
    if (!rate(now) || !countedAt_)
        return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(std::max(1.0, std::ceil(counted(now)))));
}

} // namespace velmora
