#pragma once

#include "tools/cli/line.h"

#include <cstdint>
#include <string_view>

namespace velmora::publish {

// Progress on stderr: on a terminal a bar redrawn in place, whose line ends when the Bar goes;
// otherwise, for a release job's log, one line "STEP DONE TOTAL FILENAME" each time the whole
// percent changes (done and total in bytes), the first after the first chunk. Nothing at all
// when quiet.
class Bar {
  public:
    // step names what is measured in the lines for a log: "publishing", "verifying".
    Bar(std::string_view step, bool quiet);
    ~Bar();
    Bar(const Bar&) = delete;
    Bar& operator=(const Bar&) = delete;

    // done and total in bytes; filename is the file being read.
    void show(std::int64_t done, std::int64_t total, std::string_view filename);

  private:
    std::string_view step_;
    bool quiet_;
    cli::Line line_;
    int permille_ = -1; // last drawn, so a redraw happens only when the bar moves
    int percent_ = -1;  // last line written when stderr is not a terminal
};

} // namespace velmora::publish
