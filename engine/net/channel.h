#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The update channel: where it is and how it is trusted, the one rule for its URL that every
// program applies, and the launcher's own channel at each of its hosts.
namespace velmora {

// Where and how the update channel is reached at one of its hosts. Every byte the launcher uses
// is proved (the manifest by its signature, each object by its digest), so any host may serve
// any file: a channel may be served by several, each a Channel of its own.
struct Channel {
    std::string base;                        // "https://HOST/macos/", as at() makes it
    std::optional<std::filesystem::path> ca; // PEM bundle trusted instead of the system store
    std::chrono::seconds timeout{30};        // to connect, and the longest wait for any byte
    // PEM certificates trusted instead of the system store, when not empty; preferred over ca.
    std::string caText{};

    // The channel at url, trusting the system store, with the default timeout. Its base is url
    // as libcurl reports the address it fetched, "." and ".." segments resolved and ending in
    // "/" (added when missing), so that base + a file's name is the address curl answers for
    // however the URL was spelled. Throws std::invalid_argument for a url that is not
    // "https://" and more, that libcurl cannot read, or that has a query or a fragment (either
    // would stand between the path and the names appended to it). Its what() completes a
    // sentence whose subject is the URL ("must have no query or fragment, not '...'"), so that
    // each program names the URL as its command line does. Any thread.
    [[nodiscard]] static Channel at(std::string_view url);
};

// The PEM bundle that VELMORA_CA_BUNDLE named when the build was configured, compiled into the
// program so that an installed launcher trusts its channel on any machine; empty when none was
// named. Static text: it lives as long as the program. Defined alone in a generated source, so
// that a test program can be linked with another bundle in its place.
[[nodiscard]] std::string_view builtInCa() noexcept;

// The most hosts one channel is served from.
inline constexpr std::size_t maxHosts = 8;

// The channel at each host of setting, a comma-separated list of hosts (each with an optional
// ":port"), in its order: "https://" + host + "/macos/" as at() makes it, trusting caText. Blanks
// around a host are dropped. Throws std::invalid_argument for an empty list or an empty host,
// more than maxHosts, or what at() throws. Any thread.
[[nodiscard]] std::vector<Channel> hostsOf(std::string_view setting, std::string_view caText);

// The launcher's own channel at each of its hosts, in the build's order of preference (the
// build setting VELMORA_UPDATE_HOST as hostsOf() reads it; the first is the publisher's own
// origin or main CDN), trusting builtInCa() when the build has one. Made on the first call;
// throws what hostsOf() throws for the hosts the build was configured with.
[[nodiscard]] const std::vector<Channel>& hosts();

// The launcher's own channel at its first host: hosts().front().
[[nodiscard]] const Channel& channel();

} // namespace velmora
