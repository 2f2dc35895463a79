// Internal to engine/net: only the layer's own sources and tests include it.
#pragma once

#include "engine/base/bytes.h"
#include "engine/format/digest.h"
#include "engine/net/channel.h"
#include "engine/net/download.h"
#include "engine/net/received.h"
#include "engine/net/spool.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// One GET of a channel file on a libcurl handle, and the rate limit that several share.
namespace velmora {

// Initialises libcurl once per process; throws NetworkError when it cannot.
void curlGlobal();

// A limit on the bytes per second that several requests receive together: a token bucket that
// holds at most a tenth of a second's worth. Used by one thread, the one that runs the requests.
class Bucket {
  public:
    explicit Bucket(std::int64_t rate); // bytes per second, at least 1
    // Whether a piece may be received now; when so, its length is taken from the bucket (which may
    // go below empty, so that the next pieces wait for it).
    [[nodiscard]] bool take(std::size_t length);
    // How long until take() can succeed again.
    [[nodiscard]] std::chrono::milliseconds wait();
    [[nodiscard]] std::int64_t rate() const noexcept { return static_cast<std::int64_t>(rate_); }

  private:
    void refill();

    double rate_;   // bytes per second
    double tokens_; // bytes that may be received now
    std::chrono::steady_clock::time_point last_;
};

// One GET of a channel file on an easy handle, with the rules download() documents: HTTPS only,
// no redirect, status 200 only, at most bodyLimit bytes, the channel's timeouts, the stop token
// checked while the transfer runs. download() runs it on its own handle, Transfers on handles of
// a multi. It holds the pointers curl calls back with, so it stays in place (neither copied nor
// moved) from construction until curl is done with the handle.
//
// The channel's timeout is the longest wait for any byte: from the moment the request is sent,
// the time since the last byte of the answer (or since the request) is measured here at each of
// curl's progress calls, and the transfer ends when it reaches the timeout. curl's own low-speed
// check only stays behind it, for the connection: it averages the rate over the last several
// seconds, and so ends a body that stalls seconds late.
class Request {
  public:
    // Sets every option of the GET of channel.base + name on easy (reset before). With spool
    // open, the body goes to that file instead of memory. bucket: a limit shared with other
    // requests, or none; when it is empty the transfer pauses (paused()) until its runner lets
    // it go on with curl_easy_pause. received: download()'s observer, called as pieces arrive,
    // or none. size: the length the body should have, in bytes, or 0 when not known; a body in
    // memory whose length the server does not announce gets a buffer of that size, or of a
    // chunk, taken from Buffers as an announced one is.
    Request(CURL* easy, const Channel& channel, std::string_view name, std::stop_token stop,
            SpoolFile spool = {}, Bucket* bucket = nullptr, const Received* received = nullptr,
            std::int64_t size = 0);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

    // After curl ended the transfer with code: the body, or what download() throws for it (a
    // refused answer as a Refused with its status, a certificate curl refused as a NetworkError
    // with OpenSSL's verification result, a bundle to trust that could not be read as one with
    // its file).
    [[nodiscard]] ReceivedBody finish(CURLcode code);

    [[nodiscard]] CURL* easy() const noexcept { return easy_; }
    // Whether the transfer waits for its bucket; resume() before curl_easy_pause lets it go on.
    [[nodiscard]] bool paused() const noexcept { return paused_; }
    // The bytes of the body received so far.
    [[nodiscard]] std::int64_t size() const noexcept { return size_; }
    // From the end of the request's sending to the first byte of its answer: the round trip to
    // the server and the server's own time. Nothing until the first byte arrived.
    [[nodiscard]] std::optional<std::chrono::microseconds> firstByte() const noexcept {
        return firstByte_;
    }
    // How long the transfer may still wait for its next byte before progress() ends it: for
    // its runner's waits, so that a stalled body ends at its timeout, not at the runner's next
    // look. Nothing while none is measured (before the request is sent, or paused).
    [[nodiscard]] std::optional<std::chrono::milliseconds> idleLeft() const noexcept;
    // Before the handle goes out again with the same request, which curl ended unanswered.
    void again() noexcept {
        sent_ = false;
        message_[0] = '\0';
    }
    // The spool file the body was going to, after a failure, for the same body from elsewhere;
    // none when it went to memory. Leaves the request without one.
    [[nodiscard]] SpoolFile release() noexcept { return std::move(spool_); }
    void resume() noexcept {
        paused_ = false;
        // A pause is the bucket's doing, not the server's: the wait for a byte begins again.
        lastByte_ = std::chrono::steady_clock::now();
    }

  private:
    static std::size_t receive(char* data, std::size_t size, std::size_t count, void* user);
    // On the body's first piece: whether the answer may be read (a 200 whose announced length is
    // within a body), and then the body's memory and the time to the first byte.
    bool begin();
    static int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    CURL* easy_;
    std::stop_token stop_;
    std::string url_;
    std::string name_;
    std::filesystem::path ca_; // the channel's file of certificates to trust, or empty
    std::array<char, CURL_ERROR_SIZE> message_{};
    Bytes body_;
    Digest sum_; // over the body, piece by piece as it arrives, while the piece is in the cache
    SpoolFile spool_;
    std::int64_t expected_;     // bytes the body should have; 0: not known
    std::int64_t size_ = 0;     // bytes received
    std::chrono::seconds idle_; // the longest wait for a byte once the request is sent
    std::chrono::steady_clock::time_point lastByte_; // or when the request was seen sent
    bool sent_ = false;                              // the request has gone out
    int spoolError_ = 0;                             // errno of a failed write to the spool file
    bool started_ = false;                           // the body's first byte arrived
    bool decoded_ = false; // the body came in a content encoding, which curl decodes
    std::optional<std::chrono::microseconds> firstByte_;
    // Why a callback aborted the transfer, so that curl's error for the abort is not taken for a
    // network failure.
    bool refused_ = false;
    long status_ = 0; // of the answer refused; 0 when refused for its length
    bool cancelled_ = false;
    bool stalled_ = false; // no byte for idle_ after the request was sent
    Bucket* bucket_;
    bool paused_ = false;
    const Received* received_;
    // Not for a chunk's frame: what proves it is the digest of the chunk it yields, taken as it
    // is decompressed, and hashing the frame too cost the busiest thread a tenth of its bytes
    // again.
    const bool hashed_;
};

} // namespace velmora
