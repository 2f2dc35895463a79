#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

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
        exited,       // Exited: the game ended at its start, not with status 0
        other,        // any other error: the file system, OpenSSL, the workspace, ...
    };

    Kind kind = other;
    // Only for other: the error's own text (what()), untranslated; nothing when the error is not
    // a std::exception.
    std::optional<std::string> description;
    // Only for other, from a std::system_error (std::filesystem::filesystem_error included): its
    // code, an errno value of std::generic_category() as the engine raises them (compare it with
    // std::errc, which holds for the system category too). Empty (value 0) for any other error.
    std::error_code code;
    // What the error names besides its reason, or empty. For other, from a std::system_error: a
    // filesystem_error's path1(), as the engine's POSIX calls raise their errno (posix.h); for any
    // other std::system_error, the text it was raised with (a path or the call: "fork"), which is
    // what() without the ": " and the code's message the standard library put after it (empty
    // when what() is not made that way). For network, the file of certificates to trust that
    // could not be read. For offline, from a Refused (refused.h): the channel's file whose answer
    // was refused ("current.vlm"). For verification, from a NoKey (nokey.h): the key file.
    std::filesystem::path path;
    // Only for noSpace, from a NoSpace (nospace.h): the bytes the volume lacks, when known.
    std::optional<std::int64_t> missing;
    // Only for noSpace, from a NoSpace: a folder on the full volume (the data folder where the
    // engine knew it), or empty.
    std::filesystem::path folder;
    // Only for network, from a NetworkError: curl's code, and for a server certificate that was
    // refused, OpenSSL's verification result as curl reported it (0 otherwise).
    int curl = 0;
    long certificate = 0;
    // Only for offline, from a Refused: the HTTP status of the answer refused; 0 when it was
    // refused for its length, or the refusal is not a Refused.
    long status = 0;
    // Only for exited, from an Exited (exited.h): the game's exit status, or the signal that
    // ended it.
    std::optional<int> exitStatus;
    std::optional<int> signal;
};

// The cause of error, which must not be null. Never throws but for a failed allocation.
[[nodiscard]] Cause cause(const std::exception_ptr& error);

} // namespace velmora
