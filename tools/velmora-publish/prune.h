#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::publish {

// What prune removes, or would remove in a dry run.
struct Pruned {
    std::vector<std::int64_t> kept;     // the builds whose objects stay, highest first
    std::vector<std::string> manifests; // below the channel: "builds/<build>.vlm"
    std::vector<std::string> objects;   // below the channel: "objects/<digest>"
    std::int64_t bytes = 0;             // of the objects
};

// Removes from the channel folder every object that none of the keep highest builds in
// channel/builds/ names, nor channel/current.vlm (a chunk, its frame with it, or a delta they
// list), and the manifests of the other builds; a dry
// run only tells. Temporary files (names that begin with ".") are left alone: a publication may be
// writing them. Nothing is removed unless every manifest decodes; the signatures are not checked
// (the folder is the publisher's own). Throws std::runtime_error for keep below 1, a channel
// without current.vlm or a manifest that does not decode (nlohmann::json::exception),
// std::system_error when a file cannot be read or removed.
[[nodiscard]] Pruned prune(const std::filesystem::path& channel, std::int64_t keep, bool dryRun);

} // namespace velmora::publish
