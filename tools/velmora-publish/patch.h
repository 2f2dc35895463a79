#pragma once

#include "engine/format/manifest.h"

#include <cstdint>
#include <filesystem>
#include <vector>

// What an update costs a player: the objects and the bytes a launcher fetches.
namespace velmora::publish {

struct Cost {
    std::int64_t objects = 0;
    // As fetched: a chunk's first delta whose reference the player holds, else its frame where
    // the manifest lists one.
    std::int64_t bytes = 0;
    std::int64_t withoutDeltas = 0; // as a launcher that does not know deltas fetches them
};

// What a launcher that has every chunk of from (nullptr: nothing, a fresh install) downloads
// to install to: each distinct chunk of to that from lacks, once, as the first delta it lists
// there whose reference is held (each chunk in from, or in to at an earlier place), else as its
// frame where to lists one; the same as a launcher would choose them.
[[nodiscard]] Cost cost(const Manifest* from, const Manifest& to);

// The cost of reaching the channel's current build from one build kept in its builds folder.
struct Patch {
    std::int64_t from = 0; // build number
    Cost cost;
};

// For each build kept in channel/builds/ other than current.vlm's own, highest first. Throws
// std::runtime_error for a channel without current.vlm, and what decoded() throws.
[[nodiscard]] std::vector<Patch> patches(const std::filesystem::path& channel);

} // namespace velmora::publish
