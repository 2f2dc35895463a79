#pragma once

#include <exception>
#include <stop_token>

namespace velmora {

// The error of a run whose stop was requested. Neither a Failure nor a platform error: the
// controller drops it, the tools exit with 130.
class Cancelled : public std::exception {
  public:
    [[nodiscard]] const char* what() const noexcept override { return "cancelled"; }
};

// A cancellation checkpoint: throws Cancelled when stop has been requested.
inline void checkpoint(const std::stop_token& stop) {
    if (stop.stop_requested())
        throw Cancelled();
}

} // namespace velmora
