#pragma once

#include "engine/update/phase.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora {

// How fast a run downloads and how long it still needs, as a player reads them, told the time of
// each look rather than reading a clock, so that a test drives it with times of its own.
//
// The rate is of the bytes received from the channel, an exponential average over several
// seconds, as download managers take it. Each amount counts as spread over the time since the
// amount before it, so that bodies that arrive whole, one every few seconds, read as the line
// that carried them and not as a burst and a lull; a lull longer than the arrivals' own rhythm
// brings the rate down from where it stood. The time left counts down from the estimate it last
// took, a little faster or slower so as to draw nearer the estimate as it goes, and takes the
// new one only once the estimate has stayed away from the count for a while: a rate that truly
// changed, not one that wavered.
//
// Neither figure is given until a download has gone on long enough for it to hold, nor while
// nothing is downloaded (chunks copied from the installed build, the checks): a rate there would
// be no download's. A download that begins again after such a pause is measured afresh. Not
// thread-safe.
class Pace {
  public:
    using Clock = std::chrono::steady_clock;

    // The exponential average's time constant: what arrived that long ago weighs 1/e of what
    // arrives now.
    static constexpr Clock::duration average = std::chrono::seconds(5);
    // How long a download must have gone on before the figures are given.
    static constexpr Clock::duration steady = std::chrono::seconds(2);
    // A download that received nothing for this long, or for three of its usual gaps between
    // arrivals when that is longer, is not under way.
    static constexpr Clock::duration idle = std::chrono::seconds(3);
    // The time left takes a new estimate once it has been away from the count this long (by more
    // than a quarter of the count, and by at least five seconds) while moving no more than a
    // tenth: a rate that has settled at its new pace, not one on its way there.
    static constexpr Clock::duration settle = std::chrono::seconds(4);
    static constexpr double away = 0.25;
    static constexpr double still = 0.1;
    static constexpr Clock::duration awayAtLeast = std::chrono::seconds(5);

    // One look at the run: received, the bytes received from the channel so far, whole bodies
    // and those under way; done and total, what the time left counts: the bytes of the download
    // received of those it has to receive, or the bytes of the build put in place of its total.
    // now, received and done never go back within a run.
    void note(Clock::time_point now, std::int64_t received, std::int64_t done, std::int64_t total);

    // Forgets everything, for the next run or phase.
    void reset();

    // Bytes received per second; nothing when no download is under way or it has not gone on
    // long enough, as of now (no earlier than the last look).
    [[nodiscard]] std::optional<double> rate(Clock::time_point now) const;

    // The time the rest needs, counted down since the estimate last taken, at least a second;
    // nothing when rate() gives nothing or no estimate has been taken.
    [[nodiscard]] std::optional<std::chrono::seconds> left(Clock::time_point now) const;

  private:
    // An exponential average of how fast a count grows, each growth spread over the time since
    // the one before it.
    struct Average {
        std::optional<Clock::time_point> at; // of the last growth, or of the start
        std::int64_t value = 0;              // the count then
        double bytes = 0;                    // the weighted bytes
        double seconds = 0;                  // the weighted time they came in
        double gap = 0;                      // the usual seconds between growths
        int growths = 0;                     // since the start

        void start(Clock::time_point now, std::int64_t count);
        // Takes count at now; whether it grew.
        bool take(Clock::time_point now, std::int64_t count);
        // Per second as of now: a lull past the usual gap counts as time in which nothing came.
        [[nodiscard]] std::optional<double> perSecond(Clock::time_point now) const;
        // How long without growth means the count has stopped.
        [[nodiscard]] Clock::duration stopped() const;
    };

    // Whether the figures hold as of now: a download has gone on steadily, received lately, and
    // received more than once after its first bytes, so that a rate of bodies that arrive whole
    // rests on more than one gap.
    [[nodiscard]] bool holds(Clock::time_point now) const;
    // The estimate of the time left as of now, in seconds, from the rate done grows at.
    [[nodiscard]] std::optional<double> estimate(Clock::time_point now) const;
    // The count down as of now, in seconds.
    [[nodiscard]] double counted(Clock::time_point now) const;
    // Moves the count down to now, and takes the estimate when it has stayed away.
    void count(Clock::time_point now);
    void take(Clock::time_point now, double seconds);

    Average received_;
    Average done_;
    std::optional<Clock::time_point> since_; // the download's start, while it goes on
    std::int64_t total_ = 0;
    std::int64_t doneNow_ = 0;
    // The count down: its seconds at countedAt_, and how many it loses a second, between 0.3 and
    // 2, so that it draws nearer the estimate without ever going up. Since when the estimate has
    // stayed away from it and still, and what it was then.
    std::optional<Clock::time_point> countedAt_;
    double count_ = 0;
    double speed_ = 1;
    std::optional<Clock::time_point> awaySince_;
    double awayFrom_ = 0;
};

// What a run has downloaded, as a front end's observers tell it (windowed.h's Observers and the
// window's Transfers::Settings::arrived). Not thread-safe.
struct Downloaded {
    std::int64_t whole = 0;              // of the objects fetched on their own that have come
    std::int64_t partial = 0;            // of the file fetched on its own under way
    std::int64_t window = 0;             // received by the window's transfers
    std::int64_t taken = 0;              // of the objects' bodies the run took
    std::optional<std::int64_t> planned; // the download's size, once the window opened

    // A file fetched on its own received bytes so far.
    void receiving(std::int64_t bytes) noexcept { partial = bytes; }
    // A file fetched on its own came whole: bytes, counted when it is an object.
    void alone(std::int64_t bytes, bool object) noexcept {
        partial = 0;
        if (object)
            whole += bytes;
    }
    // The bytes received: what was taken was received, since a window's bodies are taken after
    // they arrive.
    [[nodiscard]] std::int64_t received() const noexcept {
        return std::max(whole + partial + window, taken);
    }
    // Whether the figures are the download's, its size known, in phase.
    [[nodiscard]] bool downloading(Phase phase) const noexcept {
        return planned && *planned > 0 && phase == Phase::installing;
    }
};

} // namespace velmora
