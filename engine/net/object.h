#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// An object of the channel that a window of transfers fetches for a run: its name, the length its
// body must have, and where its turn comes.
struct ObjectRef {
    std::string name; // "objects/<digest>", or "objects/<digest>.zst" for a chunk's frame
    std::int64_t size = 0;
    // The bytes of the build that the run puts in place before this object, counted from the
    // first object announced to the window.
    std::int64_t at = 0;
    // For a chunk's zstd frame, the length of the chunk: a window hands out the chunk the frame
    // yields in its place, decompressed as it arrives, or the frame as it came when it does not
    // yield exactly this many bytes. 0: the body is the object itself.
    std::int64_t yields = 0;

    // The bytes of the build that the object puts in place.
    [[nodiscard]] std::int64_t length() const noexcept { return yields > 0 ? yields : size; }
};

} // namespace velmora
