#pragma once

#include "body.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmora {

// A transfer that failed below HTTP: no connection, name resolution, TLS, timeout. Carries
// curl's code and message. The window tells a URL-loading error apart by this type.
class NetworkError : public std::runtime_error {
  public:
    NetworkError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    [[nodiscard]] int code() const noexcept { return code_; } // a CURLcode

  private:
    int code_;
};

// Where and how the update channel is reached.
struct Channel {
    std::string base;                        // "https://HOST/macos/", with its final "/"
    std::optional<std::filesystem::path> ca; // PEM bundle trusted instead of the system store
    std::chrono::seconds timeout{30};        // to connect, and the longest wait for any byte
};

// A whole transfer may last at most this many timeouts (10 minutes at 30 s): one chunk then
// needs about 14 KB/s, and a channel that keeps a byte coming cannot hold a run for ever.
inline constexpr long deadlineFactor = 20;

// The launcher's own channel: "https://" + the build's update host + "/macos/", and the build's
// CA bundle setting when it names one.
[[nodiscard]] const Channel& channel();

// The largest body accepted: one chunk.
inline constexpr std::int64_t bodyLimit = 8'388'608;

// GETs channel.base + name over HTTPS and returns the whole body, with its digest taken as it
// arrived. Only status 200 from the very
// URL asked is accepted; a redirect is not followed. Throws Failure::offline for a refused answer
// (another status, a redirect, a body over bodyLimit, which is cut off as soon as it passes it),
// NetworkError for a failed transfer (no byte for channel.timeout, or the whole transfer longer
// than deadlineFactor timeouts, included), and Cancelled when stop is requested during the
// transfer. Holds at most one chunk in memory and leaves nothing on disk. Reuses one connection per
// thread. Any thread.
[[nodiscard]] Body download(const Channel& channel, std::string_view name, std::stop_token stop);

} // namespace velmora
