#pragma once

#include "engine/errors/failure.h"

#include <memory>
#include <string>
#include <string_view>

namespace velmora {

// Failure::offline for an answer of the channel that was refused: a status other than 200 (a
// redirect included), or a body longer than any the channel serves. Carries the status, 0 when
// the answer was refused for its length, and the name of the channel's file asked for
// ("current.vlm", "objects/<digest>"). Caught as the Failure it is; cause() reads the rest.
class Refused : public Failure {
  public:
    Refused(long status, std::string_view name)
        : Failure(Failure::offline), status_(status),
          name_(std::make_shared<const std::string>(name)) {}

    [[nodiscard]] long status() const noexcept { return status_; }
    [[nodiscard]] const std::string& name() const noexcept { return *name_; }

  private:
    long status_;
    // Shared, so that copying the exception never throws.
    std::shared_ptr<const std::string> name_;
};

} // namespace velmora
