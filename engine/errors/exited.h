#pragma once

#include <exception>

namespace velmora {

// A game that ended within its first seconds other than with status 0, as the launcher saw it
// end: neither an engine refusal nor a platform error, since nothing failed to run, but what the
// window then tells the player. Raised by the launcher from the wait status of the game's
// process; cause() reads it.
class Exited : public std::exception {
  public:
    // status: the wait status as waitpid() gives it.
    explicit Exited(int status) noexcept : status_(status) {}

    // The wait status, as given.
    [[nodiscard]] int status() const noexcept { return status_; }

    [[nodiscard]] const char* what() const noexcept override { return "the game exited"; }

  private:
    int status_;
};

} // namespace velmora
