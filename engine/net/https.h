#pragma once

#include "engine/net/channel.h"
#include "engine/net/transport.h"

#include <cstdint>
#include <memory>

namespace velmora {

// The transport over HTTPS to channel: libcurl's multi interface with up to connections
// connections, kept alive from one transfer to the next for the transport's whole life, each GET
// under the rules of download(). streams 1: HTTP/1.1, one transfer per connection; more: HTTP/2,
// up to that many transfers per connection as its streams (a server without HTTP/2 gets
// HTTP/1.1, and the transfers beyond the connections wait for one), except for a transfer
// started with the channel near: it takes an HTTP/1.1 connection of its own. rate: the most
// bytes per second all its transfers receive together, 0 for no limit. Throws NetworkError when
// libcurl cannot be set up.
[[nodiscard]] std::unique_ptr<Transport> https(const Channel& channel, int connections,
                                               int streams = 1, std::int64_t rate = 0);

} // namespace velmora
