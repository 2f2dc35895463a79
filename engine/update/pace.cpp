#include "engine/update/pace.h"

#include <algorithm>
#include <cmath>

namespace velmora {

void Pace::note(Clock::time_point now, std::int64_t fetched, std::int64_t done,
                std::int64_t total) {
    total_ = total;
    if (!samples_.empty() && fetched > samples_.back().fetched) {
        // A download that had stopped (copies, a check) begins its steady time anew.
        if (!received_ || now - *received_ > idle)
            since_ = now;
        received_ = now;
    }
    // Looks closer together than a tenth of a second are one: a download of small objects looks
    // thousands of times a second, and the figures need no more.
    if (samples_.size() >= 2 && now - samples_[samples_.size() - 2].at < grain)
        samples_.back() = {now, fetched, done};
    else
        samples_.push_back({now, fetched, done});
    // The oldest sample kept is the last one at or before the span's start.
    while (samples_.size() > 2 && samples_[1].at <= now - span)
        samples_.pop_front();
}

void Pace::reset() {
    samples_.clear();
    since_.reset();
    received_.reset();
    total_ = 0;
}

bool Pace::holds(Clock::time_point now) const {
    return since_ && received_ && now - *received_ <= idle && now - *since_ >= steady &&
           samples_.size() >= 2;
}

std::optional<double> Pace::seconds(Clock::time_point now) const {
    if (!holds(now))
        return std::nullopt;
    const double seconds =
        std::chrono::duration<double>(samples_.back().at - samples_.front().at).count();
    if (seconds <= 0)
        return std::nullopt;
    return seconds;
}

std::optional<double> Pace::rate(Clock::time_point now) const {
    const std::optional<double> over = seconds(now);
    if (!over)
        return std::nullopt;
    return static_cast<double>(samples_.back().fetched - samples_.front().fetched) / *over;
}

std::optional<std::chrono::seconds> Pace::left(Clock::time_point now) const {
    const std::optional<double> over = seconds(now);
    if (!over)
        return std::nullopt;
    const Sample& last = samples_.back();
    const double pace = static_cast<double>(last.done - samples_.front().done) / *over;
    if (pace <= 0)
        return std::nullopt;
    const double rest = static_cast<double>(std::max<std::int64_t>(total_ - last.done, 0));
    return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(rest / pace)));
}

} // namespace velmora
