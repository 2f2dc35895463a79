/*
 * Writes progress either as plain lines or as one redrawn terminal line, chosen once at
 * construction. On a terminal show() stores the latest report, receive() lays newly arrived bytes
 * on top of it, and draw() formats the sum; both callers hold back redraws by the time of the last
 * one. finish() closes the line before other output.
 */
#include "tools/velmora-update/progress.h"

#include "engine/printable.h"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace velmora::tool {

namespace {

constexpr double megabyte = 1'000'000.0;

} // namespace

Meter::Meter(std::FILE* out) : out_(out), terminal_(::isatty(::fileno(out)) == 1) {}

void Meter::show(Phase phase, std::int64_t done, std::int64_t total, std::string_view reported) {
    // A name from the manifest must not forge a line or reach the terminal as a command.
    const std::string shown = printable(reported);
    const std::string_view filename = shown;
    const auto now = std::chrono::steady_clock::now();
    if (!terminal_) {
        std::fprintf(out_, "%.*s %lld %lld %.*s\n", static_cast<int>(name(phase).size()),
                     name(phase).data(), static_cast<long long>(done),
                     static_cast<long long>(total), static_cast<int>(filename.size()),
                     filename.data());
        std::fflush(out_);
        return;
    }
    // A new phase restarts the rate's baseline and is drawn at once, whatever the time since the
    // last redraw.
    const bool first = !drawn_ || phase != phase_;
    if (first) {
        phase_ = phase;
        start_ = done;
        since_ = now;
    }
    done_ = done;
    total_ = total;
    // The new report replaces the estimate, so earlier received bytes must not be added to it
    // again.
    received_ = 0;
    filename_ = shown;
    // A redraw per report would flood a slow terminal; ten a second are plenty.
    if (first || now - drawnAt_ >= std::chrono::milliseconds(100) || done == total)
        draw(now);
}

void Meter::receive(std::int64_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    // Replaces the earlier count instead of adding to it, so bytes must be a running sum.
    received_ = bytes;
    if (terminal_ && drawn_ && now - drawnAt_ >= std::chrono::milliseconds(100))
        draw(now);
}

void Meter::draw(std::chrono::steady_clock::time_point now) {
    // Capped at the total: 90 done plus 20 received of 100 shows 100.
    const std::int64_t done = total_ > 0 ? std::min(done_ + received_, total_) : done_ + received_;
    const double seconds = std::chrono::duration<double>(now - since_).count();
    // Counts only this phase's progress: from 200 MB to 260 MB in 4 seconds is 15 MB/s.
    const double rate = seconds > 0 ? static_cast<double>(done - start_) / megabyte / seconds : 0;
    const double percent =
        total_ > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0;
    const std::string_view phase = name(phase_);
    // \r returns to the line's start, \033[K clears what a longer earlier line left.
    std::fprintf(out_, "\r%-10.*s %-24.*s %9.1f / %.1f MB %5.1f%% %7.1f MB/s\033[K",
                 static_cast<int>(phase.size()), phase.data(),
                 static_cast<int>(std::min<std::size_t>(filename_.size(), 24)), filename_.data(),
                 static_cast<double>(done) / megabyte, static_cast<double>(total_) / megabyte,
                 percent, rate);
    std::fflush(out_);
    drawn_ = true;
    drawnAt_ = now;
}

void Meter::finish() {
    if (drawn_)
        std::fputc('\n', out_);
    // The next report then counts as a first one and starts a fresh line.
    drawn_ = false;
}

} // namespace velmora::tool
