/*
 * Sorts a received body by its length alone into chunk, delta or frame, unpacks the latter two
 * into a pooled buffer, and lets the result out only if its digest matches the manifest's.
 */
#include "engine/net/frame.h"

#include "engine/base/bytes.h"
#include "engine/format/frame_codec.h"
#include "engine/store/buffers.h"

#include <utility>

namespace velmora {

std::optional<Body> decompressed(std::span<const std::byte> frame, std::int64_t length,
                                 std::span<const std::byte> reference) {
    Buffers& buffers = Buffers::chunks();
    Bytes chunk = buffers.take(static_cast<std::size_t>(length));
    if (!chunkFrom(frame, length, chunk, reference)) {
        // On failure the buffer goes back here; on success it moves into the returned Body.
        buffers.give(std::move(chunk));
        return std::nullopt;
    }
    // Hashed here, on the thread that decompressed it, while the bytes are still in its cache.
    return Body(std::move(chunk));
}

std::optional<Body> chunkOf(const Manifest::File& file, std::size_t k, Body received,
                            const Manifest::Delta* delta, std::span<const std::byte> reference) {
    const std::int64_t length = file.chunkRange(k).length;
    const auto size = static_cast<std::int64_t>(received.bytes.size());
    // At 0 no frame can match, so an empty body is not unpacked as one.
    const std::int64_t frameLength = file.frameLength(k);
    std::optional<Body> chunk;
    if (size == length) {
        chunk = std::move(received);
    } else if (delta) {
        if (size == delta->length)
            chunk = decompressed(received.bytes, length, reference);
        // Given back only after unpacking, which reads these bytes in place, and also when the
        // length ruled unpacking out.
        Buffers::chunks().give(std::move(received.bytes));
    } else if (frameLength > 0 && size == frameLength) {
        chunk = decompressed(received.bytes, length);
        Buffers::chunks().give(std::move(received.bytes));
    }
    // The one digest check for all three paths, including a body passed through unchanged.
    if (chunk && chunk->digest != file.chunks[k])
        return std::nullopt;
    return chunk;
}

} // namespace velmora
