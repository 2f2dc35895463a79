#pragma once

#include "engine/format/digest.h"
#include "engine/net/body.h"
#include "engine/net/channel.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

// One file of the update channel, fetched on its own: how a transfer is watched, and the
// download.
namespace velmora {

// A whole transfer may last at most this many timeouts (10 minutes at 30 s): one chunk then
// needs about 14 KB/s, and a channel that keeps a byte coming cannot hold a run for ever.
inline constexpr long deadlineFactor = 20;

// The largest body accepted: one chunk.
inline constexpr std::int64_t bodyLimit = chunkSize;

// An observer of a transfer: called on the transfer's caller's thread with the bytes of the body
// received so far, each time more arrive. It only watches (the body and the result are the same
// without it), must return quickly and must not throw.
using Received = std::function<void(std::int64_t bytes)>;

// GETs channel.base + name over HTTPS and returns the whole body, with its digest taken as it
// arrived. The server must prove itself to the channel's bundle alone when it has one (caText,
// else ca), to the system store otherwise, over TLS 1.2 or newer at OpenSSL's security level 2 or
// higher (no key under 112 bits, no SHA-1 signature), whatever the system's OpenSSL configuration
// allows. Only status 200 from the very URL asked is accepted; a redirect is not followed. Throws
// Refused (Failure::offline, with the status and name) for a refused answer (another status, a
// redirect, a body over bodyLimit, which is cut off as soon as it passes it), NetworkError for a
// failed transfer (a server refused as above, with OpenSSL's verification result when curl
// refused its certificate, no byte for channel.timeout, or the whole transfer longer than
// deadlineFactor timeouts, included), and Cancelled when stop is requested during the transfer.
// Holds at most one chunk in memory and leaves nothing on disk. Reuses one connection per thread.
// Any thread. received, when given, watches the transfer.
[[nodiscard]] Body download(const Channel& channel, std::string_view name, std::stop_token stop,
                            const Received& received = {});

} // namespace velmora
