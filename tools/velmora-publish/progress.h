#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::publish {

// A progress bar redrawn in place on a terminal's stderr. Draws nothing when stderr is not a
// terminal; ends its line when it goes.
class Bar {
  public:
    Bar();
    ~Bar();
    Bar(const Bar&) = delete;
    Bar& operator=(const Bar&) = delete;

    // done and total in bytes; filename is the file being read.
    void show(std::int64_t done, std::int64_t total, std::string_view filename);

  private:
    bool terminal_;
    bool drawn_ = false;
    int permille_ = -1; // last drawn, so a redraw happens only when the bar moves
};

} // namespace velmora::publish
