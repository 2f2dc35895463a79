#include "engine/net/frame.h"

#include "engine/format/packed.h"
#include "engine/store/buffers.h"

#include <utility>

namespace velmora {

std::optional<Body> unpacked(std::span<const std::byte> frame, std::int64_t length) {
    Buffers& buffers = Buffers::chunks();
    Bytes chunk = buffers.take(static_cast<std::size_t>(length));
    if (!unpack(frame, length, chunk)) {
        buffers.give(std::move(chunk));
        return std::nullopt;
    }
    // Hashed here, on the thread that unpacked it, while the bytes are still in its cache.
    return Body(std::move(chunk));
}

} // namespace velmora
