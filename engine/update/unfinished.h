#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmora {

class PublicKey;

// What a run that stopped before the end left of the build it was installing.
struct Unfinished {
    std::int64_t build = 0; // the build it was installing
    std::int64_t bytes = 0; // of that build, standing in its slot
    std::int64_t total = 0; // the build's size

    friend bool operator==(const Unfinished&, const Unfinished&) = default;
};

// What the data folder holds of a build begun and not installed: the slot that is not active
// ("A" when nothing is installed) with a staging file signed with key, for a build newer than the
// installed one, and some of its bytes written. Only looks, without the data folder's lock, so
// that the window can tell the player how far a stopped download got: nothing is proved, and
// the bytes are what the slot's files hold on disk, each counted up to its length in the build.
// Nothing when there is no such build, or anything on the way does not read; never throws but
// for a failed allocation.
[[nodiscard]] std::optional<Unfinished> unfinished(const std::filesystem::path& root,
                                                   const PublicKey& key);

} // namespace velmora
