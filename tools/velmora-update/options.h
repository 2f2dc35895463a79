#pragma once

#include "engine/net/channel.h"
#include "engine/net/transport.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::tool {

// The command line of velmora-update.
struct Options {
    bool help = false;
    bool version = false;
    std::filesystem::path root; // absolute
    // Each --channel as Channel::at() makes it, in the order given (the order of preference of
    // the channel's hosts, at least one and at most maxHosts), with --timeout, trusting --ca
    // alone when given, else the bundle the build has built in when it has one, else the system
    // store.
    std::vector<Channel> hosts;
    std::filesystem::path key;      // the publisher's key, base64 text
    std::filesystem::path codesign; // empty: the engine's default verifier
    bool offline = false;
    bool uk = false;
    int connections = defaultConnections; // 1 to maxConnections
    std::int64_t maxRate = 0;             // bytes per second for the whole update; 0: no limit
};

// The longest --timeout, in seconds.
inline constexpr int longestTimeout = 3600;

// The text --help prints.
[[nodiscard]] std::string usage();

// Reads the arguments after the program's name. Throws cli::Usage as cli::parse() does (an
// unknown option, one given twice, a missing value), for a positional argument, a missing
// required option, a channel that Channel::at() refuses (an https URL only, with no query or
// fragment), a timeout that is not a whole number of seconds from 1 to longestTimeout,
// connections other than 1 to maxConnections, or a rate that parseRate() refuses.
// With --help or --version nothing else is required.
[[nodiscard]] Options parse(std::span<const std::string_view> arguments);

} // namespace velmora::tool
