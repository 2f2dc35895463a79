#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace velmora::tool {

// Wrong use of the command line: exit status 2.
class Usage : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The command line of velmora-update.
struct Options {
    bool help = false;
    bool version = false;
    std::filesystem::path root;              // absolute
    std::string channel;                     // "https://...", ends "/", no "." or ".." segment
    std::filesystem::path key;               // the publisher's key, base64 text
    std::optional<std::filesystem::path> ca; // PEM bundle trusted instead of the system's
    std::filesystem::path codesign;          // empty: the engine's default verifier
    bool offline = false;
    bool uk = false;
    std::chrono::seconds timeout{30}; // per transfer: to connect, and between bytes
    int connections = 8;              // connections to the channel, 1 to 16
    std::int64_t maxRate = 0;         // bytes per second for the whole update; 0: no limit
};

// The text --help prints.
extern const char* const usage;

// Reads the arguments after the program's name. Throws Usage for an unknown option, a missing
// value or required option, a channel that is not an https URL or has a query or fragment, a
// timeout that is not a whole number of seconds from 1 to 3600, connections other than 1 to 16,
// or a rate that rate() refuses. The channel comes back as libcurl normalises it ("." and ".."
// segments resolved). With --help or --version nothing else is required.
[[nodiscard]] Options parse(std::span<char* const> arguments);

} // namespace velmora::tool
