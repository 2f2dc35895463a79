#pragma once

#include "engine/format/manifest.h"
#include "engine/net/body.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmora {

// The chunk that frame, a chunk's zstd frame as the channel holds it, yields: exactly length
// bytes in a buffer of Buffers::chunks(), with their digest; nothing when the frame yields any
// other number of bytes or is not zstd. A delta yields its chunk against reference, the
// concatenation of the chunks its reference names. Throws std::bad_alloc.
[[nodiscard]] std::optional<Body> decompressed(std::span<const std::byte> frame,
                                               std::int64_t length,
                                               std::span<const std::byte> reference = {});

// Chunk k of file that received holds, proved by its length and digest: the body itself (the
// chunk, or what a window decompressed from its frame), or what the frame the manifest lists
// yields, which may be no byte more than the chunk from no more bytes than the frame's listed
// length; decompressed here, on the caller's thread. With delta, one of the chunk's deltas, a body
// other than the chunk must be that delta, as long as listed, and what it yields against
// reference (the bytes of the chunks its reference names, in their order) must be the chunk.
// Nothing for a body that is not the chunk. A frame's or a delta's buffer goes back to
// Buffers::chunks(). Throws std::bad_alloc.
[[nodiscard]] std::optional<Body> chunkOf(const Manifest::File& file, std::size_t k, Body received,
                                          const Manifest::Delta* delta = nullptr,
                                          std::span<const std::byte> reference = {});

} // namespace velmora
