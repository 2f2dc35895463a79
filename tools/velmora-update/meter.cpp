#include "tools/velmora-update/meter.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace velmora::tool {

namespace {

constexpr double megabyte = 1'000'000.0;
constexpr std::size_t nameColumns = 24;

// The time left as the line shows it: M:SS, or H:MM:SS from an hour.
std::string clock(std::chrono::seconds left) {
    const auto s = static_cast<long long>(left.count());
    char time[64];
    if (s >= 3600)
        std::snprintf(time, sizeof time, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(time, sizeof time, "%lld:%02lld", s / 60, s % 60);
    return time;
}

} // namespace

Meter::Meter(std::FILE* out, bool updating) : line_(out), updating_(updating) {}

void Meter::show(Phase phase, std::int64_t done, std::int64_t total, std::string_view filename) {
    const std::lock_guard lock(mutex_);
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
    filename_ = cli::Line::shortName(filename);
    update(first || done == total);
}

void Meter::receive(std::int64_t bytes) {
    const std::lock_guard lock(mutex_);
    downloaded_.receiving(bytes);
    update();
}

void Meter::alone(std::int64_t bytes, bool object) {
    const std::lock_guard lock(mutex_);
    downloaded_.alone(bytes, object);
    update();
}

void Meter::arrived(std::int64_t bytes) {
    const std::lock_guard lock(mutex_);
    downloaded_.window = bytes;
    update();
}

void Meter::fetched(std::int64_t bytes) {
    const std::lock_guard lock(mutex_);
    downloaded_.taken += bytes;
    update();
}

void Meter::planned(std::int64_t bytes) {
    const std::lock_guard lock(mutex_);
    downloaded_.planned = bytes;
    // The figures are of the download from here on: measured afresh.
    pace_.reset();
    update(true);
}

std::int64_t Meter::received() const {
    return downloaded_.received();
}

bool Meter::downloading() const {
    return downloaded_.downloading(phase_);
}

void Meter::update(bool force) {
    // The lines for scripts are the reports alone.
    if (!line_.terminal())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (downloading())
        pace_.note(now, received(), received(), *downloaded_.planned);
    else
        pace_.note(now, received(), done_ + (received() - downloaded_.taken), total_);
    // A redraw per report would flood a slow terminal; ten a second are plenty.
    if (force || (line_.drawn() && now - drawnAt_ >= std::chrono::milliseconds(100)))
        draw(now);
}

void Meter::draw(std::chrono::steady_clock::time_point now) {
    // The download's figures, or the build's with what has been received beyond it.
    const std::int64_t total = downloading() ? *downloaded_.planned : total_;
    const std::int64_t reached =
        downloading() ? received() : done_ + (received() - downloaded_.taken);
    const std::int64_t done = total > 0 ? std::min(reached, total) : reached;
    const double percent =
        total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
    // The rate and the time left while a download goes on; blanks of their width otherwise, so
    // the line keeps its length.
    char pace[96] = "";
    const std::optional<double> rate = pace_.rate(now);
    const std::optional<std::chrono::seconds> left = pace_.left(now);
    if (rate)
        std::snprintf(pace, sizeof pace, "%5.1f MB/s %6s", *rate / megabyte,
                      left ? clock(*left).c_str() : "");
    const std::string_view phase =
        phase_ == Phase::installing && updating_ ? "updating" : phaseName(phase_);
    // Padded by characters, not bytes: a name may hold "…" or letters beyond ASCII.
    const std::string name =
        filename_ +
        std::string(nameColumns - std::min(nameColumns, cli::Line::columns(filename_)), ' ');
    line_.draw("%-10.*s %s %7.1f / %.1f MB %5.1f%% %-17s", static_cast<int>(phase.size()),
               phase.data(), name.c_str(), static_cast<double>(done) / megabyte,
               static_cast<double>(total) / megabyte, percent, pace);
    drawnAt_ = now;
}

void Meter::finish() {
    const std::lock_guard lock(mutex_);
    line_.end();
}

} // namespace velmora::tool
