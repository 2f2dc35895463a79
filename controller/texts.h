#pragma once

#include "engine/update/phase.h"

#include <chrono>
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
    bool offline = false;     // the attempt that ended with issue played offline
    int refusals = 0; // attempts in a row that ended unverifiable, the one of issue included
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

// The window's texts beyond the two status lines, all in one table of texts.cpp.
//
// The rate of a download under way and the time the rest needs, as far as each is known:
// "12.3 MB/s · 2 min left"; empty when neither is.
[[nodiscard]] std::string pace(bool uk, std::optional<double> rate,
                               std::optional<std::chrono::seconds> left);
// What a stopped download kept in the data folder, percent of its build:
// "23% downloaded — continues where it stopped".
[[nodiscard]] std::string kept(bool uk, int percent);
// The title of a button the window offers beyond Cancel, Retry, Play, Install & play and Play
// offline: "resume" (install what a stopped download began) or "site" (the publisher's site).
[[nodiscard]] std::string button(bool uk, std::string_view kind);

} // namespace velmora::texts
