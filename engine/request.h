#pragma once

#include "download.h"
#include "received.h"
#include "store.h"

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmora {

// Initialises libcurl once per process; throws NetworkError when it cannot.
void curlGlobal();

// One GET of a channel file on an easy handle, with the rules download() documents: HTTPS only,
// no redirect, status 200 only, at most bodyLimit bytes, the channel's timeouts, the stop token
// checked while the transfer runs. download() runs it on its own handle, Transfers on handles of
// a multi. It holds the pointers curl calls back with, so it stays in place (neither copied nor
// moved) from construction until curl is done with the handle.
class Request {
  public:
    // Sets every option of the GET of channel.base + name on easy (reset before). With spool
    // open, the body goes to that file instead of memory. rate: the most bytes per second this
    // transfer may receive, 0 for no limit.
    Request(CURL* easy, const Channel& channel, std::string_view name, std::stop_token stop,
            Descriptor spool = {}, std::int64_t rate = 0);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

    // After curl ended the transfer with code: the body, or what download() throws for it.
    [[nodiscard]] Received finish(CURLcode code);

    [[nodiscard]] CURL* easy() const noexcept { return easy_; }

  private:
    static std::size_t receive(char* data, std::size_t size, std::size_t count, void* user);
    static int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    CURL* easy_;
    std::stop_token stop_;
    std::string url_;
    std::array<char, CURL_ERROR_SIZE> message_{};
    Bytes body_;
    Digest sum_; // over the body, piece by piece as it arrives, while the piece is in the cache
    Descriptor spool_;
    std::int64_t size_ = 0; // bytes received
    int spoolError_ = 0;    // errno of a failed write to the spool file
    // Why a callback aborted the transfer, so that curl's error for the abort is not taken for a
    // network failure.
    bool started_ = false;
    bool refused_ = false;
    bool cancelled_ = false;
};

} // namespace velmora
