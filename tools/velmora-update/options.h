#pragma once

#include "engine/net/download.h"
#include "engine/net/transport.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::tool {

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
    std::chrono::seconds timeout = Channel{}.timeout; // per transfer: to connect, between bytes
    int connections = defaultConnections;  // 1 to maxConnections
    std::int64_t maxRate = 0; // bytes per second for the whole update; 0: no limit
};

// The longest --timeout, in seconds.
inline constexpr int longestTimeout = 3600;

// The text --help prints.
[[nodiscard]] std::string usage();

// Reads the arguments after the program's name. Throws cli::Usage as cli::parse() does (an
// unknown option, one given twice, a missing value), for a positional argument, a missing
// required option, a channel that is not an https URL or has a query or fragment, a timeout that
// is not a whole number of seconds from 1 to longestTimeout, connections other than 1 to
// maxConnections, or a rate that parseRate() refuses. The channel comes back as libcurl
// normalises it ("." and ".." segments resolved). With --help or --version nothing else is
// required.
[[nodiscard]] Options parse(std::span<const std::string_view> arguments);

} // namespace velmora::tool
