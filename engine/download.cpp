#include "download.h"

#include "cancelled.h"
#include "failure.h"
#include "store.h"

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <memory>

namespace velmora {

namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

constexpr long receiveBuffer = 512L * 1024; // bytes; curl's upper limit

void global() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK)
        throw NetworkError(code, curl_easy_strerror(code));
}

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

// What the callbacks share with the call. refused and cancelled say why a callback aborted the
// transfer, so the error curl reports for the abort is not taken for a network failure.
struct Transfer {
    CURL* easy = nullptr;
    std::stop_token stop;
    Bytes body;
    Digest sum; // over body, piece by piece as it arrives, while the piece is still in the cache
    bool started = false;
    bool refused = false;
    bool cancelled = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!transfer.started) {
        transfer.started = true;
        // Any status but 200 is refused whatever follows, so its body is not read.
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t announced = -1;
        curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (status != 200 || announced > bodyLimit) {
            transfer.refused = true;
            return 0;
        }
        if (announced > 0)
            transfer.body.reserve(static_cast<std::size_t>(announced));
    }
    if (static_cast<std::int64_t>(transfer.body.size() + length) > bodyLimit) {
        transfer.refused = true;
        return 0;
    }
    const auto* first = reinterpret_cast<const std::byte*>(data);
    transfer.body.insert(transfer.body.end(), first, first + length);
    transfer.sum.add(std::span(first, length));
    return length;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.stop.stop_requested()) {
        transfer.cancelled = true;
        return 1;
    }
    return 0;
}

// Setting an option fails only for an unknown option or out of memory; either ends the call.
template <typename Value> void set(CURL* easy, CURLoption option, Value value) {
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK)
        throw NetworkError(code, curl_easy_strerror(code));
}

} // namespace

const Channel& channel() {
    static const Channel launcher = [] {
        Channel c;
        c.base = std::string("https://") + VELMORA_UPDATE_HOST + "/macos/";
        if (const std::string_view ca = VELMORA_CA_BUNDLE; !ca.empty())
            c.ca = std::filesystem::path(ca);
        return c;
    }();
    return launcher;
}

Body download(const Channel& channel, std::string_view name, std::stop_token stop) {
    checkpoint(stop);
    global();
    CURL* easy = handle();
    const std::string url = channel.base + std::string(name);
    std::array<char, CURL_ERROR_SIZE> message{};
    Transfer transfer;
    transfer.easy = easy;
    transfer.stop = stop;
    const long timeout = static_cast<long>(channel.timeout.count());

    set(easy, CURLOPT_URL, url.c_str());
    set(easy, CURLOPT_PROTOCOLS_STR, "https");
    set(easy, CURLOPT_FOLLOWLOCATION, 0L);
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (channel.ca)
        set(easy, CURLOPT_CAINFO, channel.ca->c_str());
    set(easy, CURLOPT_CONNECTTIMEOUT, timeout);
    // A transfer that receives nothing for timeout seconds fails; a slow but moving one goes on.
    set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(easy, CURLOPT_LOW_SPEED_TIME, timeout);
    // ...but not for ever: a channel that drips a byte at a time would hold one chunk for months.
    set(easy, CURLOPT_TIMEOUT, timeout * deadlineFactor);
    set(easy, CURLOPT_NOSIGNAL, 1L);
    // Larger reads than curl's 16 KiB: an 8 MiB chunk then takes a few dozen receive calls and
    // callbacks instead of five hundred.
    set(easy, CURLOPT_BUFFERSIZE, receiveBuffer);
    set(easy, CURLOPT_ERRORBUFFER, message.data());
    set(easy, CURLOPT_WRITEFUNCTION, &receive);
    set(easy, CURLOPT_WRITEDATA, &transfer);
    set(easy, CURLOPT_NOPROGRESS, 0L);
    set(easy, CURLOPT_XFERINFOFUNCTION, &progress);
    set(easy, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(easy);
    // The buffer is the call's local; curl must not keep a pointer to it past this call.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    if (transfer.cancelled)
        throw Cancelled();
    if (transfer.refused)
        throw Failure(Failure::offline);
    if (code != CURLE_OK)
        throw NetworkError(code, message[0] != '\0' ? std::string(message.data())
                                                    : std::string(curl_easy_strerror(code)));

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (status != 200 || effective == nullptr || url != effective)
        throw Failure(Failure::offline);
    return Body(std::move(transfer.body), transfer.sum.text());
}

} // namespace velmora
