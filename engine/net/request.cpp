#include "engine/net/internal/request.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/network.h"
#include "engine/errors/nospace.h"
#include "engine/errors/refused.h"
#include "engine/format/names.h"
#include "engine/net/body.h"
#include "engine/net/internal/curl.h"
#include "engine/store/buffers.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace velmora {

namespace {

constexpr long receiveBuffer = 512L * 1024; // bytes; curl's upper limit
constexpr long minimumBuffer = 16L * 1024;  // bytes; curl's own

// OpenSSL's level 2: 112 bits of security, so no RSA or DH key under 2048 bits and no SHA-1
// signature, in the chain or in the handshake.
constexpr int securityLevel = 2;

using curl::set;

// The program's floor for a connection's TLS, whatever the system's OpenSSL configuration
// (OPENSSL_CONF, the system's openssl.cnf) set on the context: libcurl calls this on each new
// connection's context after its own settings. Both are raised only, so a configuration that asks
// for more keeps it; CURLOPT_SSLVERSION would set the lowest version even below a configured one.
CURLcode harden(CURL*, void* context, void*) {
    auto* const tls = static_cast<SSL_CTX*>(context);
    // 0 is no floor at all: the oldest version OpenSSL has.
    if (const long least = SSL_CTX_get_min_proto_version(tls); least < TLS1_2_VERSION)
        if (SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION) != 1)
            return CURLE_SSL_CONNECT_ERROR;
    if (SSL_CTX_get_security_level(tls) < securityLevel)
        SSL_CTX_set_security_level(tls, securityLevel);
    return CURLE_OK;
}

} // namespace

Bucket::Bucket(std::int64_t rate)
    : rate_(static_cast<double>(rate)), tokens_(0), last_(std::chrono::steady_clock::now()) {}

void Bucket::refill() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(tokens_ + seconds * rate_, rate_ / 10);
}

bool Bucket::take(std::size_t length) {
    refill();
    if (tokens_ <= 0)
        return false;
    tokens_ -= static_cast<double>(length);
    return true;
}

std::chrono::milliseconds Bucket::wait() {
    refill();
    if (tokens_ > 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(-tokens_ / rate_ * 1000) + 1);
}

void curlGlobal() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK)
        throw NetworkError(code, curl_easy_strerror(code));
}

Request::Request(CURL* easy, const Channel& channel, std::string_view name, std::stop_token stop,
                 SpoolFile spool, Bucket* bucket, const Received* received, std::int64_t size)
    : easy_(easy), stop_(std::move(stop)), url_(channel.base + std::string(name)), name_(name),
      ca_(channel.caText.empty() && channel.ca ? *channel.ca : std::filesystem::path()),
      spool_(std::move(spool)), expected_(std::clamp<std::int64_t>(size, 0, bodyLimit)),
      idle_(channel.timeout), bucket_(bucket), received_(received),
      hashed_(!name.ends_with(frameSuffix)) {
    const long timeout = static_cast<long>(channel.timeout.count());
    set(easy, CURLOPT_URL, url_.c_str());
    set(easy, CURLOPT_PROTOCOLS_STR, "https");
    set(easy, CURLOPT_FOLLOWLOCATION, 0L);
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // With a bundle of its own the channel trusts that bundle alone. Either way of giving it
    // replaces libcurl's default file (the system's, /etc/ssl/certs/ca-certificates.crt on
    // Debian), but not its default folder (/etc/ssl/certs), whose certificates OpenSSL would look
    // up beside the bundle's: so the folder goes too.
    if (!channel.caText.empty() || channel.ca)
        set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // curl copies the blob.
    curl_blob blob{const_cast<char*>(channel.caText.data()), channel.caText.size(), CURL_BLOB_COPY};
    if (!channel.caText.empty())
        set(easy, CURLOPT_CAINFO_BLOB, &blob);
    else if (channel.ca)
        set(easy, CURLOPT_CAINFO, channel.ca->c_str());
    set(easy, CURLOPT_SSL_CTX_FUNCTION, &harden);
    set(easy, CURLOPT_CONNECTTIMEOUT, timeout);
    // A transfer that receives nothing for timeout seconds fails; a slow but moving one goes on.
    // Once the body has begun, progress() measures that itself (see the class).
    set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(easy, CURLOPT_LOW_SPEED_TIME, timeout);
    // ...but not for ever: a channel that drips a byte at a time would hold one chunk for months.
    set(easy, CURLOPT_TIMEOUT, timeout * deadlineFactor);
    set(easy, CURLOPT_NOSIGNAL, 1L);
    // Larger reads than curl's 16 KiB: an 8 MiB chunk then takes a few dozen receive calls and
    // callbacks instead of five hundred. No larger than the body expected, though: each transfer
    // under way holds one, and a window of small objects holds many.
    // Under a limit, pieces of at most a quarter of a second's worth, so that the transfers
    // sharing it take turns often.
    const long fits = expected_ > 0 ? static_cast<long>(expected_) : receiveBuffer;
    set(easy, CURLOPT_BUFFERSIZE,
        std::clamp(bucket ? std::min(static_cast<long>(bucket->rate() / 4), fits) : fits,
                   minimumBuffer, receiveBuffer));
    // The manifest may come compressed, in any encoding this libcurl decodes (gzip, and zstd on
    // Debian's): on a small patch it is most of what a player downloads. curl hands over the
    // decoded bytes, which every limit here counts (so a body that decodes past a chunk is cut
    // off there) and which the signature covers. Chunks and their frames, which no encoding
    // shortens, are asked for as they are.
    if (name == manifestName)
        set(easy, CURLOPT_ACCEPT_ENCODING, "");
    set(easy, CURLOPT_ERRORBUFFER, message_.data());
    set(easy, CURLOPT_WRITEFUNCTION, &Request::receive);
    set(easy, CURLOPT_WRITEDATA, this);
    set(easy, CURLOPT_NOPROGRESS, 0L);
    set(easy, CURLOPT_XFERINFOFUNCTION, &Request::progress);
    set(easy, CURLOPT_XFERINFODATA, this);
}

Request::~Request() {
    // The buffer and the callbacks' data are this object's; curl must not keep pointers to them.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, nullptr);
}

std::size_t Request::receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto& request = *static_cast<Request*>(user);
    const std::size_t length = size * count;
    if (!request.started_) {
        request.started_ = true;
        if (!request.begin())
            return 0;
    }
    // curl hands the same piece again when the transfer goes on.
    if (request.bucket_ && !request.bucket_->take(length)) {
        request.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (request.size_ + static_cast<std::int64_t>(length) > bodyLimit) {
        request.refused_ = true;
        return 0;
    }
    request.sent_ = true;
    request.lastByte_ = std::chrono::steady_clock::now();
    const auto* first = reinterpret_cast<const std::byte*>(data);
    if (request.spool_) {
        try {
            request.spool_.write(std::span(first, length));
        } catch (const std::system_error& error) {
            request.spoolError_ = error.code().value();
            return 0;
        }
    } else {
        request.body_.insert(request.body_.end(), first, first + length);
    }
    if (request.hashed_)
        request.sum_.add(std::span(first, length));
    request.size_ += static_cast<std::int64_t>(length);
    if (request.received_ && *request.received_)
        (*request.received_)(request.size_);
    return length;
}

bool Request::begin() {
    // Any status but 200 is refused whatever follows, so its body is not read.
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t announced = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (status != 200 || announced > bodyLimit) {
        refused_ = true;
        status_ = status != 200 ? status : 0;
        return false;
    }
    // An encoded body's announced length is not its own: it grows as curl decodes it, and is
    // made no larger than it came out once whole.
    curl_header* encoding = nullptr;
    decoded_ =
        curl_easy_header(easy_, "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) == CURLHE_OK;
    // The body's memory up front, from the buffers a run reuses: a body without an announced
    // length would otherwise grow by reallocation, each step a larger block beside the last.
    // Its length is bounded by a chunk, and by the one expected when that is known.
    if (!spool_) {
        const std::int64_t room = announced > 0 ? announced : expected_ > 0 ? expected_ : bodyLimit;
        body_ = Buffers::chunks().take(static_cast<std::size_t>(room));
    }
    curl_off_t sent = 0;
    curl_off_t answered = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK &&
        curl_easy_getinfo(easy_, CURLINFO_STARTTRANSFER_TIME_T, &answered) == CURLE_OK &&
        answered >= sent)
        firstByte_ = std::chrono::microseconds(answered - sent);
    return true;
}

int Request::progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& request = *static_cast<Request*>(user);
    if (request.stop_.stop_requested()) {
        request.cancelled_ = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!request.sent_) {
        // Reached once the connection is there and the request goes out; a transfer that waits
        // for a connection or a stream of one is not yet waiting for the server.
        curl_off_t sent = 0;
        if (curl_easy_getinfo(request.easy_, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK ||
            sent <= 0)
            return 0;
        request.sent_ = true;
        request.lastByte_ = now;
    }
    if (!request.paused_ && now - request.lastByte_ >= request.idle_) {
        request.stalled_ = true;
        return 1;
    }
    return 0;
}

std::optional<std::chrono::milliseconds> Request::idleLeft() const noexcept {
    if (!sent_ || paused_)
        return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        lastByte_ + idle_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

ReceivedBody Request::finish(CURLcode code) {
    if (cancelled_)
        throw Cancelled();
    if (refused_)
        throw Refused(status_, name_);
    if (stalled_)
        throw NetworkError(CURLE_OPERATION_TIMEDOUT,
                           "no data received for " + std::to_string(idle_.count()) + " seconds");
    if (spoolError_ != 0)
        spaceChecked(spool_.folder(), [&] {
            throw std::system_error(spoolError_, std::generic_category(), "spooled body");
        });
    if (code != CURLE_OK) {
        std::string message = message_[0] != '\0' ? std::string(message_.data())
                                                  : std::string(curl_easy_strerror(code));
        // What the texts tell the player besides curl's code: why the server's certificate was
        // refused, and which file of certificates could not be read.
        long certificate = 0;
        if (code == CURLE_PEER_FAILED_VERIFICATION)
            curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &certificate);
        throw NetworkError(code, message, certificate,
                           code == CURLE_SSL_CACERT_BADFILE ? ca_ : std::filesystem::path());
    }
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    const char* effective = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    if (status != 200 || effective == nullptr || url_ != effective)
        throw Refused(status, name_);
    std::string digest = hashed_ ? sum_.text() : std::string();
    if (decoded_)
        body_.shrink_to_fit();
    if (spool_)
        return ReceivedBody(std::move(spool_), size_, std::move(digest));
    return ReceivedBody(Body(std::move(body_), std::move(digest)));
}

} // namespace velmora
