#pragma once

#include "engine/format/names.h"

#include <cstdint>
#include <string>
#include <string_view>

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

// The digest of the chunk whose body an object's name names: the chunk itself
// ("objects/<digest>") or its zstd frame ("objects/<digest>.zst"). Empty for any other name.
[[nodiscard]] inline std::string_view chunkDigest(std::string_view name) noexcept {
    constexpr std::size_t digits = 64; // of a SHA-256 in hexadecimal
    const std::string_view folder = objectFolder;
    if (name.ends_with(frameSuffix))
        name.remove_suffix(frameSuffix.size());
    if (name.size() != folder.size() + 1 + digits || !name.starts_with(folder) ||
        name[folder.size()] != '/')
        return {};
    return name.substr(folder.size() + 1);
}

// The digest that an object's body itself must hash to, whichever host sent it: chunkDigest() of
// a chunk's name; empty for a frame's, which the chunk it yields proves, and for any other name
// (the manifest, proved by its signature).
[[nodiscard]] inline std::string_view namedDigest(std::string_view name) noexcept {
    return name.ends_with(frameSuffix) ? std::string_view() : chunkDigest(name);
}

} // namespace velmora
