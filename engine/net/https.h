#pragma once

#include "engine/net/channel.h"
#include "engine/net/transport.h"

#include <cstdint>
#include <memory>
#include <vector>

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

// The same over the channel at several hosts (in order of preference, at least one), within
// the same bounds: connections and rate are for all hosts together. Each transfer goes to the
// host that has not failed one where it should end soonest: the fewest transfers under way for
// the bytes per second the host delivered over the last seconds, so a slow host gets fewer, and
// a host not yet measured gets one at once. A host that fails a transfer (no connection, a reset,
// a stall past the timeout, a refused answer: another status, a redirect, a body too long) or
// sends an object named by its digest whose bytes hash to another is passed over for the
// transport's life while another host is left: the transfer, and every other under way on that
// host, starts again from the start on another, and only the last host left reports failures,
// as one host does (a transfer that failed on a host before reports that host's failure). A body
// is handed out only once it is proved so far as its name tells (a frame is proved by its
// window, which refuse()s it). One host: https(hosts.front(), ...).
[[nodiscard]] std::unique_ptr<Transport> https(const std::vector<Channel>& hosts, int connections,
                                               int streams = 1, std::int64_t rate = 0);

} // namespace velmora
