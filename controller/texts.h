#pragma once

#include "engine/update/phase.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::texts {

// What the status lines are made from: the controller's state at this moment.
struct State {
    bool uk = false; // Ukrainian when true, English otherwise
    bool launching = false;
    bool busy = false;
    std::optional<Phase> phase;
    std::exception_ptr issue; // the error that ended the last attempt, or null
    bool installed = false;   // whether the data folder's "active" entry exists
};

// english unless uk.
[[nodiscard]] std::string_view t(bool uk, std::string_view english, std::string_view ukrainian);

// The headline.
[[nodiscard]] std::string title(const State& state);

// The explanatory line; may be empty. For an error that is neither a Failure, a manifest
// decoding error nor a network error, the error's own description, untranslated.
[[nodiscard]] std::string detail(const State& state);

// The publisher's web-site address, a bare domain (a build setting).
[[nodiscard]] std::string_view publisherSite();

} // namespace velmora::texts
