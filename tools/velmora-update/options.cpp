/*
 * Turns the command line into an Options value and builds the help text. parse() gives
 * cli::parse() a table of options whose callbacks write into locals or straight into the result;
 * after that scan the required options are checked and each channel URL becomes a Channel with the
 * shared timeout and certificate choice. Input refused here leaves as cli::Usage, also where a
 * lower layer reports the refusal another way. usage() takes the default timeout and the
 * connection limits from the constants parse() works with, so help and behaviour change together.
 */
#include "tools/velmora-update/options.h"

#include "engine/update/settings.h"
#include "tools/cli/args.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::tool {

namespace {

// The help text around the options whose defaults and limits are the engine's.
constexpr std::string_view head =
    R"(Usage: velmora-update --root DIR --channel URL --key FILE [--ca FILE] [--codesign PROGRAM]
                     [--offline] [--uk] [--timeout SECONDS] [--connections N] [--max-rate RATE]
       velmora-update --help | --version

Installs or updates the game in the data folder DIR from the update channel URL, proves the
installation and prints the absolute path of the game's application bundle.

  --root DIR           the data folder (made when missing; locked while this runs)
  --channel URL        the channel's base URL, beginning "https://"; the one option that
                       may be given again, up to 8 times: the hosts of one channel in order
                       of preference, the manifest from the first that gives one this
                       launcher accepts, the chunks from every host that answers, the
                       faster ones taking more
  --key FILE           the publisher's Ed25519 public key: base64 text of its 32 bytes
  --ca FILE            PEM certificates trusted for the channel instead of the system's
                       (without it: the bundle built into this program, when it has one)
  --codesign PROGRAM   the code-signature verifier to run instead of the default one
  --offline            only prove the installed copy; no network
  --uk                 failure text in Ukrainian
)";
// Apart from head because usage() puts the --timeout and --connections entries, whose numbers it
// fills in, between the two. Numbers written out in either text, such as the 8 for --channel,
// follow no constant.
constexpr std::string_view tail =
    R"(  --max-rate RATE      the most bytes per second for the whole update, e.g. 500K or 5M
                       (K, M, G: powers of 1024); default no limit

Progress goes to standard error: one redrawn line on a terminal, else one line per report,
"PHASE DONE TOTAL FILENAME" (PHASE checking, installing or verifying; bytes of the whole build).
Control characters and backslashes in names and messages are printed as escapes (\n, \x1B,
\u009B, \\), so every line is one line. A failure ends with one line "error: TEXT".
SIGINT or SIGTERM stops the run at its next checkpoint; what was written is kept for the next run.

Exit status: 0 done, 1 other error, 2 wrong usage, 3 verification, 4 launcher too old,
5 no space, 6 channel's answer refused or nothing installed, 7 data folder busy,
8 network error, 9 manifest not decodable, 130 stopped.
)";

// text as --max-rate takes it, in bytes per second.
std::int64_t maxRate(std::string_view text) {
    // A refused text comes back as an empty optional, not as an exception, so it is turned into a
    // usage error here.
    const std::optional<std::int64_t> limit = parseRate(text);
    if (!limit)
        throw cli::Usage("needs bytes per second from 1K, such as 500K or 5M");
    return *limit;
}

} // namespace

std::string usage() {
    const std::string timeout = std::to_string(Channel{}.timeout.count());
    const std::string most = std::to_string(maxConnections);
    const std::string connections = std::to_string(defaultConnections);
    const std::string streams = std::to_string(defaultStreams);
    // The chain has to begin with a std::string: a string_view and a literal cannot be joined with
    // +.
    return std::string(head) +
           "  --timeout SECONDS    to connect, and the longest wait for any byte (default " +
           timeout +
           ")\n"
           "  --connections N      HTTPS connections to the channel, 1 to " +
           most + " (default " + connections +
           "), each with up\n"
           "                       to " +
           streams +
           " chunk transfers at once over HTTP/2; 1 fetches strictly one\n"
           "                       chunk at a time\n" +
           std::string(tail);
}

Options parse(std::span<const std::string_view> arguments) {
    Options options;
    // Held apart from options because these still have to be checked or converted once the whole
    // command line has been read.
    std::optional<std::string> root, key;
    std::vector<std::string> channels;
    std::optional<std::filesystem::path> ca;
    // One value for every host, applied after the scan, so --timeout counts the same before or
    // after a --channel.
    std::chrono::seconds timeout = Channel{}.timeout;
    // Makes a setter holding a reference to its target, so the target must live until cli::parse()
    // returns. Being generic, it fills an optional string, an optional path or a plain path alike.
    const auto keep = [](auto& into) { return [&into](std::string_view value) { into = value; }; };
    const std::vector<std::string_view> positional = cli::parse(
        arguments,
        {cli::flag("--help", options.help, "-h"), cli::flag("--version", options.version),
         cli::value("--root", keep(root)),
         cli::values("--channel", maxHosts,
                     [&](std::string_view value) { channels.emplace_back(value); }),
         cli::value("--key", keep(key)), cli::value("--ca", keep(ca)),
         cli::value("--codesign", keep(options.codesign)), cli::flag("--offline", options.offline),
         cli::flag("--uk", options.uk),
         cli::value("--timeout",
                    [&](std::string_view value) {
                        // Both bounds are allowed: 3600 is taken, 0 and 3601 are refused.
                        timeout = std::chrono::seconds(cli::wholeNumber(value, 1, longestTimeout));
                    }),
         cli::value("--connections",
                    [&](std::string_view value) {
                        options.connections =
                            static_cast<int>(cli::wholeNumber(value, 1, maxConnections));
                    }),
         cli::value("--max-rate",
                    [&](std::string_view value) { options.maxRate = maxRate(value); })});
    // Comes before the test for --help, so a stray argument is refused even beside it.
    if (!positional.empty())
        throw cli::Usage("unknown argument '" + std::string(positional.front()) + "'");
    // The required options may be absent here, leaving root, key and hosts empty, so a caller has
    // to look at these two flags before using the rest.
    if (options.help || options.version)
        return options;
    // An empty value counts as missing and so never reaches std::filesystem::absolute() below.
    if (!root || root->empty())
        throw cli::Usage("--root is required");
    if (channels.empty())
        throw cli::Usage("--channel is required");
    if (!key)
        throw cli::Usage("--key is required");
    // Walks the URLs in the order given, which options.hosts keeps as the order of preference.
    for (const std::string& url : channels) {
        Channel host;
        try {
            host = Channel::at(url);
        } catch (const std::invalid_argument& refused) {
            // Channel::at() knows nothing of options, so its message gets the option's name in
            // front and becomes a usage error.
            throw cli::Usage("--channel " + std::string(refused.what()));
        }
        host.timeout = timeout;
        // Sets just one of the two sources, so a given file is not mixed with the built-in bundle.
        if (ca)
            host.ca = ca;
        else
            host.caText = builtInCa();
        options.hosts.push_back(std::move(host));
    }
    // Resolved against the current directory at this moment, so a later change of directory does
    // not move it. From /home/u, "../data/./x" becomes /home/data/x; the clean-up works on the
    // text alone and follows no symbolic links.
    options.root = std::filesystem::absolute(*root).lexically_normal();
    options.key = *key;
    return options;
}

} // namespace velmora::tool
