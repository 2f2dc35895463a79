#pragma once

#include "engine/base/bytes.h"

#include <cstdint>
#include <span>

// A chunk's zstd frame, as the publisher makes it and the launcher reads it back; and a chunk's
// delta, the same made with a reference as its prefix.
namespace velmora {

// The zstd level a publisher's frames are made at unless told another (README, For publishers).
inline constexpr int defaultFrameLevel = 19;
// The highest level zstd makes frames at.
inline constexpr int maximumFrameLevel = 19;

// The frame of chunk at level (1 to 19): one zstd frame that names its content's size. With a
// reference (the concatenation of a delta's reference chunks), the frame is made with it as its
// prefix, in a window that holds the reference and the chunk: a delta, which only that reference
// decodes. Throws std::bad_alloc, and std::runtime_error for a level zstd refuses.
[[nodiscard]] Bytes frameOf(std::span<const std::byte> chunk, int level,
                            std::span<const std::byte> reference = {});

// Decompresses frame into out, which it resizes to length: true when frame is zstd data that
// yields exactly length bytes (a delta: against reference, its prefix); false for anything else
// (not zstd, fewer bytes, more bytes, a delta of another reference that reaches beyond it). Never
// writes more than length bytes and never reads outside frame and reference, and needs no memory
// but out's and the calling thread's decompression context. Throws std::bad_alloc.
[[nodiscard]] bool chunkFrom(std::span<const std::byte> frame, std::int64_t length, Bytes& out,
                             std::span<const std::byte> reference = {});

} // namespace velmora
