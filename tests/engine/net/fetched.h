#pragma once

#include "engine/net/download.h"
#include "engine/net/https.h"

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::test {

// The launcher's two roads to a file of the channel: download(), which fetches the manifest,
// and the window's transport (https()), which fetches the chunks.
enum class Road { download, window };

inline const char* nameOf(Road road) {
    return road == Road::download ? "download()" : "https()";
}

// The body of name from channel over road; throws what that road throws for it.
inline Bytes fetched(Road road, const Channel& channel, const std::string& name) {
    using namespace std::chrono_literals;
    if (road == Road::download)
        return download(channel, name, {}).bytes;
    const std::unique_ptr<Transport> transport = https(channel, 1);
    transport->start(0, name, 0, {}, Reach::unknown);
    const auto limit = std::chrono::steady_clock::now() + 2 * channel.timeout;
    while (std::chrono::steady_clock::now() < limit) {
        std::vector<Transport::Ended> ended = transport->poll(100ms);
        if (ended.empty())
            continue;
        if (ended.front().error)
            std::rethrow_exception(ended.front().error);
        return ended.front().body.take().bytes;
    }
    throw std::runtime_error("the transport did not end the transfer");
}

} // namespace velmora::test
