#pragma once

#include "engine/base/bytes.h"
#include "engine/net/body.h"

#include <cstdint>
#include <optional>
#include <span>

namespace velmora {

// The chunk that frame, a chunk's zstd frame as the channel holds it, yields: exactly length
// bytes in a buffer of Buffers::chunks(), with their digest; nothing when the frame yields any
// other number of bytes or is not zstd. Throws std::bad_alloc.
[[nodiscard]] std::optional<Body> unpacked(std::span<const std::byte> frame, std::int64_t length);

} // namespace velmora
