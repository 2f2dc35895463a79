#pragma once

#include <exception>
#include <optional>
#include <string>

namespace velmora {

// What ended a run, as every front end tells errors apart: the window's status texts, the Model
// and velmora-update's exit status all read an error through cause(), never by catching types
// of their own.
struct Cause {
    enum Kind {
        verification, // Failure::verification
        obsolete,     // Failure::obsolete
        noSpace,      // Failure::noSpace
        offline,      // Failure::offline
        busy,         // Failure::busy
        cancelled,    // Cancelled: the run's stop was requested
        network,      // NetworkError: a transfer that failed below HTTP
        undecodable,  // nlohmann::json::exception: a manifest's JSON that did not decode
        other,        // any other error: the file system, OpenSSL, the workspace, ...
    };

    Kind kind;
    // Only for other: the error's own text (what()), untranslated; nothing when the error is not
    // a std::exception.
    std::optional<std::string> description;
};

// The cause of error, which must not be null. Never throws but for a failed allocation.
[[nodiscard]] Cause cause(const std::exception_ptr& error);

} // namespace velmora
