#include "engine/net/download.h"

#include "engine/errors/cancelled.h"
#include "engine/net/internal/curl.h"
#include "engine/net/internal/request.h"
#include "engine/net/received.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stop_token>

namespace velmora {

namespace {

using curl::check;

// The longest wait between two looks at a transfer: curl's own cadence for its timeouts.
constexpr std::chrono::milliseconds longest{1000};

// One transfer at a time on a multi handle of the thread, run here rather than by
// curl_easy_perform, whose waits of up to a second would let a stalled body outlive its timeout
// by as much. The multi's connection cache keeps the TLS session to the channel alive from one
// chunk to the next, so a build of a thousand chunks pays one handshake.
struct Handles {
    curl::Easy easy{nullptr, &curl_easy_cleanup};
    curl::Multi multi{nullptr, &curl_multi_cleanup};
};

Handles& handles() {
    // Between transfers the easy handle is in no multi, so the two may go in either order.
    thread_local Handles handles;
    if (!handles.multi)
        handles.multi = curl::multi();
    if (!handles.easy) {
        handles.easy = curl::easy();
    } else {
        // Forgets the options of the last request; the multi keeps the live connections.
        curl_easy_reset(handles.easy.get());
    }
    return handles;
}

// Runs request on easy in multi until curl ends it; returns curl's code for it. A stop wakes the
// wait at once.
CURLcode perform(CURLM* multi, CURL* easy, const Request& request, const std::stop_token& stop) {
    check(curl_multi_add_handle(multi, easy));
    struct Added {
        CURLM* multi;
        CURL* easy;
        ~Added() { curl_multi_remove_handle(multi, easy); }
    } added{multi, easy};
    const std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
        int running = 0;
        check(curl_multi_perform(multi, &running));
        int left = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                return message->data.result;
        const std::chrono::milliseconds wait =
            std::min(longest, request.idleLeft().value_or(longest));
        check(curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr));
    }
}

} // namespace

Body download(const Channel& channel, std::string_view name, std::stop_token stop,
              const Received& received) {
    checkpoint(stop);
    curlGlobal();
    Handles& own = handles();
    Request request(own.easy.get(), channel, name, stop, {}, nullptr, &received);
    const CURLcode code = perform(own.multi.get(), own.easy.get(), request, stop);
    return request.finish(code).take();
}

} // namespace velmora
