#pragma once

#include <string>
#include <string_view>

// The names the launcher and the publisher share: of the game, its bundle, the channel's files
// and the data folder's.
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

// The data folder's names (see Updater): the file that carries its lock, the record of the active
// installation, and in each slot the staging file and the game's bundle.
inline constexpr char lockName[] = ".lock";
inline constexpr char recordName[] = "active";
inline constexpr char stagingName[] = "staging.vlm";
inline constexpr char bundleName[] = "Velmora.app";
// In a slot, what an earlier run left of another build there, for as long as the build that
// replaces it may still copy from it: the old staging file and the files it kept, in a bundle
// folder of the same name.
inline constexpr char previousName[] = "previous";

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

} // namespace velmora
