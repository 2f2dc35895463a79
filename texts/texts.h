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
// decoding error nor a network error: for a system error (std::system_error of the generic or
// system category), its reason first, in the window's language for the common ones (a read-only
// file system, a permission denied, no such file or folder, too many open files, an input/output
// error) and the system's own message for the others, then ": " and the path it names (or the
// text it was raised with), at most 36 characters, shortened in the middle with "…"; for any
// other error, its own description, untranslated. The no-space refusal says how much more to
// free ("1.2 GB", "350 MB"; Ukrainian "1,2 ГБ", "350 МБ") on the disk of which folder, as far
// as the engine knew them.
[[nodiscard]] std::string detail(const State& state);

// The publisher's web-site address, a bare domain (a build setting).
[[nodiscard]] std::string_view publisherSite();

// The window's texts beyond the two status lines, all in one table of texts.cpp.
//
// The rate of a download under way and the time the rest needs, as far as each is known:
// "12.3 MB/s · 2 min left"; empty when neither is.
[[nodiscard]] std::string pace(bool uk, std::optional<double> rate,
                               std::optional<std::chrono::seconds> left);
// The line for an unfinished download: how much of its build the data folder holds, in percent,
// "23% downloaded — continues where it stopped".
[[nodiscard]] std::string unfinishedDownload(bool uk, int percent);
// The title of a button the window offers beyond Cancel, Retry, Play, Install & play and Play
// offline: "resume" (install what a stopped download began) or "site" (the publisher's site).
[[nodiscard]] std::string button(bool uk, std::string_view kind);

} // namespace velmora::texts
