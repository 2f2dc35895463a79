#include "tools/velmora-update/meter.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace velmora::tool {

namespace {

constexpr double megabyte = 1'000'000.0;

} // namespace

Meter::Meter(std::FILE* out) : line_(out) {}

void Meter::show(Phase phase, std::int64_t done, std::int64_t total, std::string_view filename) {
    const auto now = std::chrono::steady_clock::now();
    if (!line_.terminal()) {
        line_.log(phaseName(phase), done, total, filename);
        return;
    }
    const bool first = !line_.drawn() || phase != phase_;
    if (first) {
        phase_ = phase;
        pace_.reset();
    }
    done_ = done;
    total_ = total;
    received_ = 0;
    filename_ = cli::Line::shortName(filename);
    note(now);
    // A redraw per report would flood a slow terminal; ten a second are plenty.
    if (first || now - drawnAt_ >= std::chrono::milliseconds(100) || done == total)
        draw(now);
}

void Meter::receive(std::int64_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    received_ = bytes;
    partial_ = bytes;
    // The lines for scripts show no rate.
    if (line_.terminal())
        note(now);
    if (line_.terminal() && line_.drawn() && now - drawnAt_ >= std::chrono::milliseconds(100))
        draw(now);
}

void Meter::fetched(std::int64_t bytes) {
    fetched_ += bytes;
    partial_ = 0;
    if (line_.terminal())
        note(std::chrono::steady_clock::now());
}

void Meter::note(std::chrono::steady_clock::time_point now) {
    pace_.note(now, fetched_ + partial_, done_ + received_, total_);
}

void Meter::draw(std::chrono::steady_clock::time_point now) {
    const std::int64_t done = total_ > 0 ? std::min(done_ + received_, total_) : done_ + received_;
    const double percent =
        total_ > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0;
    // The rate and the time left while a download goes on; blanks of their width otherwise, so
    // the line keeps its length.
    char pace[96] = "";
    const std::optional<double> rate = pace_.rate(now);
    const std::optional<std::chrono::seconds> left = pace_.left(now);
    if (rate && left) {
        const std::int64_t s = left->count();
        char time[64];
        if (s >= 3600)
            std::snprintf(time, sizeof time, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                          static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
        else
            std::snprintf(time, sizeof time, "%lld:%02lld", static_cast<long long>(s / 60),
                          static_cast<long long>(s % 60));
        std::snprintf(pace, sizeof pace, "%5.1f MB/s %6s", *rate / megabyte, time);
    } else if (rate) {
        std::snprintf(pace, sizeof pace, "%5.1f MB/s %6s", *rate / megabyte, "");
    }
    const std::string_view phase = phaseName(phase_);
    line_.draw("%-10.*s %-24s %7.1f / %.1f MB %5.1f%% %-17s", static_cast<int>(phase.size()),
               phase.data(), filename_.c_str(), static_cast<double>(done) / megabyte,
               static_cast<double>(total_) / megabyte, percent, pace);
    drawnAt_ = now;
}

void Meter::finish() {
    line_.end();
}

} // namespace velmora::tool
