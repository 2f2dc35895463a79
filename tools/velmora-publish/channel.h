#pragma once

#include "engine/base/bytes.h"
#include "engine/format/manifest.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace velmora {
class PublicKey;
}

namespace velmora::publish {

// Throws std::runtime_error naming the first rule of the format that manifest breaks, of every
// rule a launcher applies to what it installs: the header, the file list (Manifest's own rules)
// and the names that validation tells apart under Unicode canonical equivalence. The limit of
// minimumLauncher is not one of them: a build for newer launchers is still a valid build.
void check(const Manifest& manifest);

// The manifest in signedBytes after every check a launcher makes: the signature with key, then
// check(). what names the manifest in the messages ("channel/current.vlm"). Throws
// std::runtime_error for a broken rule and nlohmann::json::exception when the signed body does
// not decode.
[[nodiscard]] Manifest open(std::span<const std::byte> signedBytes, const PublicKey& key,
                            const std::string& what);

// The folder of a channel that keeps each build's signed manifest, for prune and for the cost of
// a patch; launchers never read it.
inline constexpr char buildsName[] = "builds";

// The body of the signed manifest in file, decoded; the signature line is skipped, not checked
// (the folder is the publisher's own). Throws std::runtime_error for a file that is not a signed
// manifest, nlohmann::json::exception when the body does not decode, std::system_error when the
// file cannot be read.
[[nodiscard]] Manifest decoded(const std::filesystem::path& file);

// The builds kept in channel/builds/, by number, highest first, each with its manifest's file;
// temporary files (names that begin with ".") are not builds. Throws what decoded() throws.
[[nodiscard]] std::map<std::int64_t, std::filesystem::path, std::greater<>>
kept(const std::filesystem::path& channel);

// What the channel folder serves now: its current.vlm, as it stands and decoded, after its
// signature has been verified with key; nothing when there is no current.vlm. Only the
// signature is required: a signed manifest that breaks a later rule still tells the build that
// launchers have seen. Throws std::runtime_error when current.vlm is not signed with key,
// nlohmann::json::exception when its body does not decode, std::system_error when it cannot be
// read.
struct Current {
    Bytes signedBytes;
    Manifest manifest;
};
[[nodiscard]] std::optional<Current> served(const std::filesystem::path& channel,
                                            const PublicKey& key);

} // namespace velmora::publish
