#include "tools/velmora-update/options.h"

#include "engine/transfers.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <new>
#include <string_view>

namespace velmora::tool {

const char* const usage =
    R"(Usage: velmora-update --root DIR --channel URL --key FILE [--ca FILE] [--codesign PROGRAM]
                     [--offline] [--uk] [--timeout SECONDS] [--connections N] [--max-rate RATE]
       velmora-update --help | --version

Installs or updates the game in the data folder DIR from the update channel URL, proves the
installation and prints the absolute path of the game's application bundle.

  --root DIR           the data folder (made when missing; locked while this runs)
  --channel URL        the channel's base URL, beginning "https://"
  --key FILE           the publisher's Ed25519 public key: base64 text of its 32 bytes
  --ca FILE            PEM certificates trusted for the channel instead of the system's
  --codesign PROGRAM   the code-signature verifier to run instead of the default one
  --offline            only prove the installed copy; no network
  --uk                 failure text in Ukrainian
  --timeout SECONDS    to connect, and the longest wait for any byte (default 30)
  --connections N      HTTPS connections to the channel, 1 to 16 (default 8), each with up
                       to 3 chunk transfers at once over HTTP/2; 1 fetches strictly one
                       chunk at a time
  --max-rate RATE      the most bytes per second for the whole update, e.g. 500K or 5M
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

namespace {

std::chrono::seconds seconds(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > 3600)
        throw Usage("--timeout needs a whole number of seconds from 1 to 3600, not '" +
                    std::string(text) + "'");
    return std::chrono::seconds(value);
}

int connectionsOf(std::string_view text) {
    const std::optional<int> value = connections(text);
    if (!value)
        throw Usage("--connections needs a whole number from 1 to 16, not '" + std::string(text) +
                    "'");
    return *value;
}

// The channel's URL as libcurl will report the address it fetched, "." and ".." segments
// resolved, so that the download's comparison of the two is between like and like. A query or a
// fragment would stand between the path and the file names appended to it: refused.
std::string normalised(const std::string& channel) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url)
        throw std::bad_alloc();
    if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, channel.c_str(), 0);
        code != CURLUE_OK)
        throw Usage("--channel is not a URL (" + std::string(curl_url_strerror(code)) + "): '" +
                    channel + "'");
    for (const CURLUPart part : {CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        char* text = nullptr;
        if (curl_url_get(url.get(), part, &text, 0) == CURLUE_OK) {
            curl_free(text);
            throw Usage("--channel must have no query or fragment, not '" + channel + "'");
        }
    }
    char* text = nullptr;
    if (const CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &text, 0); code != CURLUE_OK)
        throw Usage("--channel is not a URL (" + std::string(curl_url_strerror(code)) + "): '" +
                    channel + "'");
    const std::unique_ptr<char, decltype(&curl_free)> owned(text, &curl_free);
    return owned.get();
}

} // namespace

Options parse(std::span<char* const> arguments) {
    Options options;
    std::optional<std::string> root, channel, key;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        std::optional<std::string_view> inline_;
        if (const std::size_t equals = argument.find('=');
            argument.starts_with("--") && equals != std::string_view::npos) {
            inline_ = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
        }
        const auto value = [&]() -> std::string {
            if (inline_)
                return std::string(*inline_);
            if (i + 1 >= arguments.size())
                throw Usage(std::string(argument) + " needs a value");
            return arguments[++i];
        };
        const auto flag = [&] {
            if (inline_)
                throw Usage(std::string(argument) + " takes no value");
            return true;
        };
        if (argument == "--help" || argument == "-h")
            options.help = flag();
        else if (argument == "--version")
            options.version = flag();
        else if (argument == "--root")
            root = value();
        else if (argument == "--channel")
            channel = value();
        else if (argument == "--key")
            key = value();
        else if (argument == "--ca")
            options.ca = value();
        else if (argument == "--codesign")
            options.codesign = value();
        else if (argument == "--offline")
            options.offline = flag();
        else if (argument == "--uk")
            options.uk = flag();
        else if (argument == "--timeout")
            options.timeout = seconds(value());
        else if (argument == "--connections")
            options.connections = connectionsOf(value());
        else if (argument == "--max-rate") {
            const std::string text = value();
            const std::optional<std::int64_t> limit = rate(text);
            if (!limit)
                throw Usage("--max-rate needs bytes per second from 1K, such as 500K or 5M, not '" +
                            text + "'");
            options.maxRate = *limit;
        } else
            throw Usage("unknown argument '" + std::string(argument) + "'");
    }
    if (options.help || options.version)
        return options;
    if (!root || root->empty())
        throw Usage("--root is required");
    if (!channel)
        throw Usage("--channel is required");
    if (!key)
        throw Usage("--key is required");
    if (!channel->starts_with("https://") || channel->size() == std::string_view("https://").size())
        throw Usage("--channel must be an https:// URL, not '" + *channel + "'");
    if (!channel->ends_with('/'))
        *channel += '/';
    *channel = normalised(*channel);
    options.root = std::filesystem::absolute(*root).lexically_normal();
    options.channel = *channel;
    options.key = *key;
    return options;
}

} // namespace velmora::tool
