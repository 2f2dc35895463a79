#pragma once

#include "engine/format/manifest.h"

#include <filesystem>
#include <set>
#include <string>

namespace velmora::test {

// The objects of manifest's chunks that stand proved in place in bundle (the chunk's bytes at its
// offset in its file hash to its name): each chunk's "objects/<digest>", its frame's name and its
// deltas' names. What a run leaves so is what the next
// run of the same build must not fetch again.
[[nodiscard]] std::set<std::string> inPlace(const std::filesystem::path& bundle,
                                            const Manifest& manifest);

} // namespace velmora::test
