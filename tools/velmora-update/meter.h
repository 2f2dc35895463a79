#pragma once

#include "tools/cli/line.h"

#include "engine/update/pace.h"
#include "engine/update/phase.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::tool {

// Shows the engine's progress reports on a stream: on a terminal one line, redrawn in place
// (phase, file, megabytes done of the total, percent, and while a download goes on its rate and
// the time the rest needs, over the last few seconds); otherwise one line per report,
// "PHASE DONE TOTAL FILENAME", for scripts and tests to read. On a terminal the line also moves
// within a download, with the bytes received of the chunk under way.
class Meter {
  public:
    explicit Meter(std::FILE* out);

    // One report; called on the engine's thread, one at a time.
    void show(Phase phase, std::int64_t done, std::int64_t total, std::string_view filename);

    // The bytes received so far of the download under way, which the line adds to the last
    // report's done until the next report; on the engine's thread. Nothing when the stream is
    // not a terminal: the lines for scripts are the reports alone.
    void receive(std::int64_t bytes);

    // An object's body of that many bytes fetched whole from the channel, for the rate; on the
    // engine's thread.
    void fetched(std::int64_t bytes);

    // Ends the redrawn line, when one was drawn, so that what follows starts on its own line.
    void finish();

  private:
    // Redraws the line from the last report and the bytes received since.
    void draw(std::chrono::steady_clock::time_point now);
    // Tells pace_ how far the run is.
    void note(std::chrono::steady_clock::time_point now);

    cli::Line line_;
    Phase phase_ = Phase::checking;
    std::int64_t done_ = 0; // the last report's, in bytes
    std::int64_t total_ = 0;
    std::int64_t received_ = 0; // of the download since the last report, in bytes
    std::string filename_;      // the last report's, as the line shows it
    std::chrono::steady_clock::time_point drawnAt_;
    Pace pace_;                // of the current phase
    std::int64_t fetched_ = 0; // bytes of the objects fetched whole
    std::int64_t partial_ = 0; // of the fetch under way, not yet in fetched_
};

} // namespace velmora::tool
