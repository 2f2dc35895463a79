#include "engine/download.h"

#include "ca_bundle.h"
#include "engine/cancelled.h"
#include "engine/request.h"

#include <curl/curl.h>

#include <memory>

namespace velmora {

namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// One handle per thread: its connection cache keeps the TLS session to the channel alive from one
// chunk to the next, so a build of a thousand chunks pays one handshake.
CURL* handle() {
    thread_local Easy easy(nullptr, &curl_easy_cleanup);
    if (!easy) {
        easy.reset(curl_easy_init());
        if (!easy)
            throw NetworkError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    } else {
        // Forgets the options of the last request; keeps live connections and TLS sessions.
        curl_easy_reset(easy.get());
    }
    return easy.get();
}

} // namespace

const Channel& channel() {
    static const Channel launcher = [] {
        Channel c;
        c.base = std::string("https://") + VELMORA_UPDATE_HOST + "/macos/";
        c.caText = caBundle;
        return c;
    }();
    return launcher;
}

Body download(const Channel& channel, std::string_view name, std::stop_token stop,
              const Received& received) {
    checkpoint(stop);
    curlGlobal();
    CURL* easy = handle();
    Request request(easy, channel, name, std::move(stop), {}, nullptr, &received);
    const CURLcode code = curl_easy_perform(easy);
    return request.finish(code).take();
}

} // namespace velmora
