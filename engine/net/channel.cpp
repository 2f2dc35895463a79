/*
 * Builds Channel values from URL text and from a comma-separated host list. Every URL goes through
 * Channel::at, which lets libcurl parse it and keeps libcurl's spelling as the base. hostsOf wraps
 * each host in the scheme and path before calling it, and hosts keeps the list built from the
 * configured setting for the life of the program.
 */
#include "engine/net/channel.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

namespace velmora {

namespace {

constexpr std::string_view scheme = "https://";

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using Text = std::unique_ptr<char, decltype(&curl_free)>;

std::invalid_argument unreadable(CURLUcode code, std::string_view url) {
    return std::invalid_argument("is not a URL (" + std::string(curl_url_strerror(code)) + "): '" +
                                 std::string(url) + "'");
}

} // namespace

Channel Channel::at(std::string_view url) {
    if (!url.starts_with(scheme) || url.size() == scheme.size())
        throw std::invalid_argument("must be an https:// URL, not '" + std::string(url) + "'");
    // The slash goes on before parsing. After a query it merely lengthens the query, which is
    // still found and refused below; errors quote url as the caller gave it.
    std::string spelled(url);
    if (!spelled.ends_with('/'))
        spelled += '/';
    const Url parsed(curl_url(), &curl_url_cleanup);
    if (!parsed)
        throw std::bad_alloc();
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, spelled.c_str(), 0);
        code != CURLUE_OK)
        throw unreadable(code, url);
    for (const CURLUPart part : {CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, 0) == CURLUE_OK) {
            // Success means the part is present and libcurl has allocated a copy, which must be
            // freed before the throw.
            curl_free(text);
            throw std::invalid_argument("must have no query or fragment, not '" + std::string(url) +
                                        "'");
        }
    }
    // Read back, the URL is libcurl's own spelling of it: what it sends and reports as fetched.
    char* text = nullptr;
    if (const CURLUcode code = curl_url_get(parsed.get(), CURLUPART_URL, &text, 0);
        code != CURLUE_OK)
        throw unreadable(code, url);
    const Text owned(text, &curl_free);
    Channel channel;
    channel.base = owned.get();
    return channel;
}

std::vector<Channel> hostsOf(std::string_view setting, std::string_view caText) {
    std::vector<Channel> channels;
    for (std::size_t from = 0;;) {
        // With "a, b" the first pass takes "a" and moves from to 2; the second finds no comma, so
        // min gives the size, 4, and " b" is trimmed to "b". A trailing comma leaves an empty last
        // host, which is refused.
        const std::size_t comma = std::min(setting.find(',', from), setting.size());
        std::string_view host = setting.substr(from, comma - from);
        const std::size_t first = host.find_first_not_of(" \t");
        host = first == std::string_view::npos
                   ? std::string_view()
                   : host.substr(first, host.find_last_not_of(" \t") - first + 1);
        if (host.empty())
            throw std::invalid_argument("must list hosts separated by commas, not '" +
                                        std::string(setting) + "'");
        Channel c = Channel::at(std::string(scheme) + std::string(host) + "/macos/");
        c.caText = caText;
        channels.push_back(std::move(c));
        if (comma == setting.size())
            break;
        from = comma + 1;
    }
    if (channels.size() > maxHosts)
        throw std::invalid_argument("must list at most " + std::to_string(maxHosts) +
                                    " hosts, not '" + std::string(setting) + "'");
    return channels;
}

const std::vector<Channel>& hosts() {
    // If hostsOf throws, the static stays uninitialised and the next call tries again.
    static const std::vector<Channel> launcher = hostsOf(VELMORA_UPDATE_HOST, builtInCa());
    return launcher;
}

const Channel& channel() {
    // The list has at least one entry, since hostsOf throws on an empty setting.
    return hosts().front();
}

} // namespace velmora
