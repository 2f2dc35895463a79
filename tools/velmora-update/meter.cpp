#include "tools/velmora-update/meter.h"

#include <algorithm>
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
        start_ = done;
        since_ = now;
    }
    done_ = done;
    total_ = total;
    received_ = 0;
    filename_ = cli::Line::shortName(filename);
    // A redraw per report would flood a slow terminal; ten a second are plenty.
    if (first || now - drawnAt_ >= std::chrono::milliseconds(100) || done == total)
        draw(now);
}

void Meter::receive(std::int64_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    received_ = bytes;
    if (line_.terminal() && line_.drawn() && now - drawnAt_ >= std::chrono::milliseconds(100))
        draw(now);
}

void Meter::draw(std::chrono::steady_clock::time_point now) {
    const std::int64_t done = total_ > 0 ? std::min(done_ + received_, total_) : done_ + received_;
    const double seconds = std::chrono::duration<double>(now - since_).count();
    const double rate = seconds > 0 ? static_cast<double>(done - start_) / megabyte / seconds : 0;
    const double percent =
        total_ > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0;
    const std::string_view phase = phaseName(phase_);
    line_.draw("%-10.*s %-24s %9.1f / %.1f MB %5.1f%% %7.1f MB/s", static_cast<int>(phase.size()),
               phase.data(), filename_.c_str(), static_cast<double>(done) / megabyte,
               static_cast<double>(total_) / megabyte, percent, rate);
    drawnAt_ = now;
}

void Meter::finish() {
    line_.end();
}

} // namespace velmora::tool
