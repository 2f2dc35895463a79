// Internal to engine/net: only the layer's own sources and tests include it.
#pragma once

#include "engine/errors/network.h"

#include <curl/curl.h>

#include <memory>

// libcurl's handles and set-up, checked: a handle that cannot be made, an option that cannot be
// set and a multi call that fails are each a NetworkError with curl's code and message.
namespace velmora::curl {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

[[noreturn]] inline void failed(CURLcode code = CURLE_FAILED_INIT) {
    throw NetworkError(code, curl_easy_strerror(code));
}

inline void check(CURLMcode code) {
    if (code != CURLM_OK)
        throw NetworkError(CURLE_FAILED_INIT, curl_multi_strerror(code));
}

[[nodiscard]] inline Easy easy() {
    Easy handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle)
        failed();
    return handle;
}

[[nodiscard]] inline Multi multi() {
    Multi handle(curl_multi_init(), &curl_multi_cleanup);
    if (!handle)
        failed();
    return handle;
}

// Setting an option fails only for an unknown option or out of memory; either ends the call.
template <typename Value> void set(CURL* handle, CURLoption option, Value value) {
    if (const CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK)
        failed(code);
}

template <typename Value> void set(CURLM* handle, CURLMoption option, Value value) {
    check(curl_multi_setopt(handle, option, value));
}

} // namespace velmora::curl
