/*
 * Works out what an update costs in downloads by making a launcher's choices over decoded
 * manifests, without opening any object. patches() decodes the current manifest once, then each
 * other kept build's, and hands each pair to cost(). That walks the target's chunks in order with
 * a growing set of held digests, since what is already held decides which deltas can be used.
 */
#include "tools/velmora-publish/patch.h"

#include "tools/velmora-publish/channel.h"

#include "engine/format/names.h"
#include "engine/store/folders.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmora::publish {

namespace fs = std::filesystem;

Cost cost(const Manifest* from, const Manifest& to) {
    // The chunks the player holds by the time each chunk's turn comes: from's, then to's own.
    std::unordered_set<std::string_view> has;
    if (from)
        for (const Manifest::File& file : from->files)
            has.insert(file.chunks.begin(), file.chunks.end());
    Cost total;
    for (const Manifest::File& file : to.files)
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            if (has.contains(file.chunks[k]))
                continue;
            const std::int64_t frameLength = file.frameLength(k);
            // A frame length of 0 means that no frame is listed, so the chunk itself is fetched.
            const std::int64_t without = frameLength > 0 ? frameLength : file.chunkRange(k).length;
            std::int64_t bytes = without;
            for (const Manifest::Delta& delta : file.deltasOf(k))
                if (std::all_of(delta.reference.begin(), delta.reference.end(),
                                [&](const std::string& chunk) { return has.contains(chunk); })) {
                    // The first usable delta wins, even over a shorter one after it: with a frame
                    // of 900 and usable deltas of 300 and 200, bytes grows by 300 and
                    // withoutDeltas by 900.
                    bytes = delta.length;
                    break;
                }
            // Added only after the choice, so that a chunk never serves as its own reference; a
            // later repeat then costs nothing.
            has.insert(file.chunks[k]);
            ++total.objects;
            total.bytes += bytes;
            total.withoutDeltas += without;
        }
    return total;
}

std::vector<Patch> patches(const fs::path& channel) {
    const fs::path current = channel / manifestName;
    if (!isRegular(current))
        throw std::runtime_error(channel.string() + " has no " + std::string(manifestName) +
                                 "; is it a channel folder?");
    const Manifest now = decoded(current);
    std::vector<Patch> out;
    for (const auto& [build, file] : kept(channel)) {
        if (build == now.build)
            continue;
        const Manifest before = decoded(file);
        out.push_back({build, cost(&before, now)});
    }
    return out;
}

} // namespace velmora::publish
