#pragma once

#include "engine/base/bytes.h"
#include "engine/format/digest.h"

#include <span>
#include <string>
#include <string_view>

// The names the launcher and the publisher share: of the game, its bundle and the channel's
// files. The data folder's are the launcher's own (DataFolder, engine/store/data_folder.h).
namespace velmora {

// The game's name: the window's title, the folder of the player's data, the executable's name.
inline constexpr std::string_view gameName = "Velmora";

// The identifier a game bundle's Contents/Info.plist must declare (CFBundleIdentifier).
inline constexpr std::string_view bundleIdentifier = "com.velmora.game";

// The game's executable inside its bundle, relative to the bundle's folder; a manifest must list
// it as executable, and the launcher starts it.
inline constexpr std::string_view executablePath = "Contents/MacOS/Velmora";
static_assert(executablePath.ends_with(gameName));

// The update channel's names, relative to the channel: the signed manifest, and the folder that
// holds every chunk under its digest.
inline constexpr std::string_view manifestName = "current.vlm";
inline constexpr std::string_view objectFolder = "objects";

// A chunk's name relative to the channel: "objects/<digest>".
[[nodiscard]] inline std::string objectName(std::string_view digest) {
    std::string name(objectFolder);
    name += '/';
    name += digest;
    return name;
}

// A chunk's zstd frame relative to the channel, when the manifest lists one:
// "objects/<digest>.zst".
inline constexpr std::string_view frameSuffix = ".zst";
[[nodiscard]] inline std::string frameName(std::string_view digest) {
    std::string name = objectName(digest);
    name += frameSuffix;
    return name;
}

// A chunk's delta against reference (the digests of the chunks it was made against, in their
// order), relative to the channel: "objects/<digest>.<reference>.zst", where <reference> is the
// SHA-256, as 64 lowercase hexadecimal digits, of the reference's digest texts written one after
// the other.
[[nodiscard]] inline std::string deltaName(std::string_view digest,
                                           std::span<const std::string> reference) {
    std::string joined;
    for (const std::string& chunk : reference)
        joined += chunk;
    std::string name = objectName(digest);
    name += '.';
    name += velmora::digest(bytes(joined));
    name += frameSuffix;
    return name;
}

} // namespace velmora
