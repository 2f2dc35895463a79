#pragma once

#include "engine/update/phase.h"

#include <chrono>
#include <cstdint>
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
    // Of the attempt under way, or of the one that ended with issue: whether an installation was
    // there when it began (an update, not an install), whether the channel's manifest had come,
    // the phase of its last report (none before the first), and whether it had got as far as
    // opening the game.
    bool updating = false;
    bool checked = false;
    std::optional<Phase> reached{};
    bool opening = false;
    // The bytes the attempt under way downloads, once they are known; nothing before.
    std::optional<std::int64_t> download{};
    // The desktop had no browser for the publisher's site.
    bool noBrowser = false;
    // What the last attempt that only verified the installation found: nothing (none ended so),
    // every file intact, or files it repaired.
    enum class Verified { none, intact, repaired };
    Verified verified = Verified::none;
};

// english unless uk.
[[nodiscard]] std::string_view t(bool uk, std::string_view english, std::string_view ukrainian);

// The headline. For an issue it says what failed: checking for updates (before the manifest
// came), the install or the update (after it, or installing, verifying), launching the game (an
// offline attempt, the installation's check, opening it), or the game itself, which ended at its
// start. While installing it says whether
// the attempt installs or updates and, once known, how much it downloads ("Updating · 30 MB to
// download").
[[nodiscard]] std::string title(const State& state);

// The explanatory line; may be empty. An issue's own reason comes first, then, where it applies,
// what to do: a server certificate refused says why ("expired"), certificates to trust that
// could not be read name their file, a channel without a build (404 for its manifest) and any
// other refused answer say so with the status, playing offline with nothing installed says that
// nothing is, a key file without a key names the file, another holder of the data folder is
// another program updating the game, a game that ended at its start says how (its exit status or
// signal). While the attempt downloads: that completed downloads are kept; none while it checks.
// For an error that is neither a Failure, a manifest decoding error nor a network error: for a
// system error (std::system_error of the generic or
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
// offline: "resume" (install what a stopped download began), "site" (the publisher's site) or
// "verify" (check the installation and repair it, without playing).
[[nodiscard]] std::string button(bool uk, std::string_view kind);
// The progress figures of done bytes of total: "D / T MB     P%", megabytes of 1,000,000 bytes
// and the percentage, each truncated toward zero (0% for a total of 0), the unit in the
// language ("МБ").
[[nodiscard]] std::string figures(bool uk, std::int64_t done, std::int64_t total);

} // namespace velmora::texts
