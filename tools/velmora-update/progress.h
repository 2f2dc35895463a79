#pragma once

#include "phase.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace velmora::tool {

// Shows the engine's progress reports on a stream: on a terminal one line, redrawn in place
// (phase, file, megabytes done of the total, percent, rate); otherwise one line per report,
// "PHASE DONE TOTAL FILENAME", for scripts and tests to read.
class Meter {
  public:
    explicit Meter(std::FILE* out);

    // One report; called on the engine's thread, one at a time.
    void show(Phase phase, std::int64_t done, std::int64_t total, std::string_view filename);

    // Ends the redrawn line, when one was drawn, so that what follows starts on its own line.
    void finish();

  private:
    std::FILE* out_;
    bool terminal_;
    bool drawn_ = false;
    Phase phase_ = Phase::checking;
    std::int64_t start_ = 0; // done at the first report of the current phase, in bytes
    std::chrono::steady_clock::time_point since_;
    std::chrono::steady_clock::time_point drawnAt_;
};

} // namespace velmora::tool
