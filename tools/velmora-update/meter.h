#pragma once

#include "tools/cli/line.h"

#include "engine/update/pace.h"
#include "engine/update/phase.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::tool {

// Shows the engine's progress reports on a stream: on a terminal one line, redrawn in place;
// otherwise one line per report, "PHASE DONE TOTAL FILENAME", for scripts and tests to read, and
// nothing else.
//
// The line on a terminal names the phase ("updating" for an install over an installation),
// the file, the megabytes done of the total and the percentage, and while a download goes on
// its rate and the time the rest needs, as Pace gives them. Until the download's size is known
// the figures are of the build: what is put in place and what has been received beyond it;
// from then on, while installing, of the download: the bytes received of those it needs.
//
// Every call may come from the run's thread or the window's; one at a time is kept here.
class Meter {
  public:
    // updating: an installation was there when the run began.
    explicit Meter(std::FILE* out, bool updating = false);

    // One report.
    void show(Phase phase, std::int64_t done, std::int64_t total, std::string_view filename);

    // The bytes received so far of the file fetched on its own that is under way.
    void receive(std::int64_t bytes);
    // A file fetched on its own has come: bytes, when it is an object, then counts as received.
    void alone(std::int64_t bytes, bool object);
    // The bytes the window's transfers have received so far.
    void arrived(std::int64_t bytes);
    // An object's body of that many bytes taken by the run, through either road.
    void fetched(std::int64_t bytes);
    // The bytes the run downloads, once known.
    void planned(std::int64_t bytes);

    // Ends the redrawn line, when one was drawn, so that what follows starts on its own line.
    void finish();

  private:
    // The bytes received of the channel's objects so far, over both roads.
    [[nodiscard]] std::int64_t received() const;
    // Whether the figures are the download's.
    [[nodiscard]] bool downloading() const;
    // Tells pace_ how far the run is, and redraws the line when it is due (or when forced).
    void update(bool force = false);
    // Redraws the line from what it holds.
    void draw(std::chrono::steady_clock::time_point now);

    std::mutex mutex_;
    cli::Line line_;
    const bool updating_;
    Phase phase_ = Phase::checking;
    std::int64_t done_ = 0; // the last report's, in bytes
    std::int64_t total_ = 0;
    std::string filename_; // the last report's, as the line shows it
    std::chrono::steady_clock::time_point drawnAt_;
    Pace pace_; // of the current phase
    Downloaded downloaded_;
};

} // namespace velmora::tool
