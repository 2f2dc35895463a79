#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace velmora {

// How fast a run downloads and how long it still needs, as a player reads them: the rate of the
// bytes fetched from the channel and the time the rest of the build takes at the pace the run has
// kept, both over the last few seconds. Neither is given until the download has gone on long
// enough for the figure to hold, nor while nothing is downloaded (chunks copied from the
// installed build, the checks): a rate there would be no download's. Not thread-safe.
class Pace {
  public:
    using Clock = std::chrono::steady_clock;

    // Over how long the figures are taken, and how long a download must have gone on before they
    // are given.
    static constexpr Clock::duration span = std::chrono::seconds(5);
    static constexpr Clock::duration steady = std::chrono::seconds(2);
    // A download that received nothing for this long is not under way.
    static constexpr Clock::duration idle = std::chrono::milliseconds(1500);
    // Looks closer together than this are kept as one, the latest.
    static constexpr Clock::duration grain = std::chrono::milliseconds(100);

    // One look at the run: fetched, the bytes fetched from the channel so far; done and total,
    // of the last progress report. fetched and done never go back within a run.
    void note(Clock::time_point now, std::int64_t fetched, std::int64_t done, std::int64_t total);

    // Forgets everything, for the next run.
    void reset();

    // Bytes fetched per second over the last few seconds; nothing when no download is under
    // way or it has not gone on long enough, as of now.
    [[nodiscard]] std::optional<double> rate(Clock::time_point now) const;

    // The time the rest of the build needs at the pace done has grown at over the last few
    // seconds; given exactly when rate() is.
    [[nodiscard]] std::optional<std::chrono::seconds> left(Clock::time_point now) const;

  private:
    struct Sample {
        Clock::time_point at;
        std::int64_t fetched;
        std::int64_t done;
    };
    // Whether the figures hold as of now: the download has gone on steadily and received lately.
    [[nodiscard]] bool holds(Clock::time_point now) const;
    // The seconds between the oldest and newest samples, while the figures hold and they differ.
    [[nodiscard]] std::optional<double> seconds(Clock::time_point now) const;

    std::deque<Sample> samples_;                // over span, and the one before it
    std::optional<Clock::time_point> since_;    // the download's start, while it goes on
    std::optional<Clock::time_point> received_; // when the fetched bytes last grew
    std::int64_t total_ = 0;
};

} // namespace velmora
