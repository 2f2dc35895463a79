#include "engine/net/channel.h"

#include <curl/curl.h>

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

const Channel& channel() {
    static const Channel launcher = [] {
        Channel c = Channel::at(std::string(scheme) + VELMORA_UPDATE_HOST + "/macos/");
        c.caText = builtInCa();
        return c;
    }();
    return launcher;
}

} // namespace velmora
