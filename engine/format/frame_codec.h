#pragma once

#include "engine/base/bytes.h"

#include <cstdint>
#include <span>

// A chunk's zstd frame, as the publisher makes it and the launcher reads it back.
namespace velmora {

// The zstd level a publisher's frames are made at unless told another (README, For publishers).
inline constexpr int defaultFrameLevel = 19;
// The highest level zstd makes frames at.
inline constexpr int maximumFrameLevel = 19;

// The frame of chunk at level (1 to 19): one zstd frame that names its content's size. Throws
// std::bad_alloc, and std::runtime_error for a level zstd refuses.
[[nodiscard]] Bytes frameOf(std::span<const std::byte> chunk, int level);

// Decompresses frame into out, which it resizes to length: true when frame is zstd data that
// yields exactly length bytes; false for anything else (not zstd, fewer bytes, more bytes). Never
// writes more than length bytes, and needs no memory but out's and the calling thread's
// decompression context. Throws std::bad_alloc.
[[nodiscard]] bool chunkFrom(std::span<const std::byte> frame, std::int64_t length, Bytes& out);

} // namespace velmora
