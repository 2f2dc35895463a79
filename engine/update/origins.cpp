#include "engine/update/internal/origins.h"

#include "engine/format/names.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/store/proofs.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Places of one digest tried at most in a tree: a build rarely holds a chunk more than a few
// times, and each try reads and hashes a chunk.
constexpr std::size_t mostPlaces = 4;

// A place of a tree, as its file's path and the chunk's range, ready to prove.
struct Candidate {
    fs::path path;
    Manifest::Range range;
    Origin origin;
};

} // namespace

Origins::Origins(Pool& pool, const fs::path& bundle, const Manifest& manifest, Tree installed,
                 Tree previous, std::stop_token stop)
    : bundle_(bundle), manifest_(manifest), installed_(std::move(installed)),
      previous_(std::move(previous)), stop_(std::move(stop)) {
    std::size_t i = 0;
    for (std::size_t f = 0; f < manifest_.files.size(); ++f)
        for (std::size_t k = 0; k < manifest_.files[f].chunks.size(); ++k)
            first_.emplace(manifest_.files[f].chunks[k],
                           First{i++,
                                 {Origin::Kind::earlier, static_cast<std::uint32_t>(f),
                                  static_cast<std::uint32_t>(k)}});
    installedAt_ = index(installed_);
    previousAt_ = index(previous_);
    if (anything()) {
        proved_.emplace(pool, 2 * hashThreads(), proofs());
        return;
    }
    // A fresh install into an empty slot: every digest is fetched once, and copied from its
    // first place for every other.
    known_.reserve(i);
    for (const Manifest::File& file : manifest_.files)
        for (const std::string& chunk : file.chunks) {
            const First& first = first_.at(chunk);
            known_.push_back(first.number == known_.size() ? Origin{} : first.place);
        }
}

Origins::Index Origins::index(const Tree& tree) const {
    Index places;
    if (!tree.manifest)
        return places;
    for (std::size_t f = 0; f < tree.manifest->files.size(); ++f) {
        const Manifest::File& file = tree.manifest->files[f];
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            if (!first_.contains(file.chunks[k]))
                continue;
            Places& at = places[file.chunks[k]];
            if (at.size() < mostPlaces)
                at.emplace_back(static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(k));
        }
    }
    return places;
}

bool Origins::anything() const {
    if (!installedAt_.empty() || !previousAt_.empty())
        return true;
    std::error_code error;
    for (const Manifest::File& file : manifest_.files)
        if (fs::exists(fs::symlink_status(bundle_ / file.path, error)))
            return true;
    return false;
}

Lookahead<Origin>::Generator Origins::proofs() {
    return [this, walk = ChunkWalk(manifest_),
            i = std::size_t{0}]() mutable -> std::optional<Lookahead<Origin>::Job> {
        const auto at = walk.next();
        if (!at)
            return std::nullopt;
        // Named one by one: a lambda below takes k, which a structured binding may not give it.
        const std::size_t f = at->first;
        const std::size_t k = at->second;
        const std::size_t number = i++;
        const Manifest::File& entry = manifest_.files[f];
        const std::string& name = entry.chunks[k];
        // The candidates in their order: the installed tree's same place first, then its other
        // places, then an earlier place of this build, then what the slot set aside.
        std::vector<Candidate> candidates;
        const auto add = [&](const Tree& tree, const Index& index, Origin::Kind kind) {
            const auto found = index.find(name);
            if (found == index.end())
                return;
            for (const auto& [file, chunk] : found->second) {
                const Manifest::File& source = tree.manifest->files[file];
                candidates.push_back({tree.bundle / source.path, source.chunkRange(chunk),
                                      Origin{kind, file, chunk}});
            }
        };
        add(installed_, installedAt_, Origin::Kind::installed);
        std::stable_partition(candidates.begin(), candidates.end(), [&](const Candidate& c) {
            return c.origin.chunk == k &&
                   installed_.manifest->files[c.origin.file].path == entry.path;
        });
        const First& first = first_.at(name);
        const std::optional<Origin> earlier =
            first.number < number ? std::optional(first.place) : std::nullopt;
        const std::size_t beforeEarlier = candidates.size();
        add(previous_, previousAt_, Origin::Kind::previous);
        return
            [target = bundle_ / entry.path, range = entry.chunkRange(k), name,
             candidates = std::move(candidates), beforeEarlier, earlier, stop = stop_]() -> Origin {
                checkpoint(stop);
                if (holds(target, range.offset, range.length, name))
                    return {Origin::Kind::inPlace};
                for (std::size_t c = 0; c < candidates.size(); ++c) {
                    if (c == beforeEarlier && earlier)
                        return *earlier;
                    const Candidate& candidate = candidates[c];
                    checkpoint(stop);
                    if (holds(candidate.path, candidate.range.offset, candidate.range.length, name))
                        return candidate.origin;
                }
                if (earlier)
                    return *earlier;
                return {};
            };
    };
}

Origin Origins::at(std::size_t i) {
    const std::optional<Origin> found =
        proved_ ? proved_->at(i) : (i < known_.size() ? std::optional(known_[i]) : std::nullopt);
    // The proofs gave fewer origins than the build has chunks: never for one manifest.
    if (!found)
        throw Failure(Failure::verification);
    return *found;
}

bool Origins::complete() {
    return !proved_ || proved_->complete();
}

const std::vector<Origin>& Origins::all() {
    return proved_ ? proved_->all() : known_;
}

ObjectRef objectOf(const Manifest::File& file, std::size_t k, std::int64_t at) {
    const std::int64_t length = file.chunkRange(k).length;
    const std::int64_t frameLength = file.frameLength(k);
    if (frameLength > 0)
        return {frameName(file.chunks[k]), frameLength, at, length};
    return {objectName(file.chunks[k]), length, at};
}

std::pair<std::vector<ObjectRef>, std::vector<Place>>
toFetch(const Manifest& manifest, const std::vector<Origin>& origins, std::size_t from) {
    std::vector<ObjectRef> objects;
    std::vector<Place> places;
    std::size_t next = 0;
    std::int64_t at = 0; // bytes of the build from chunk from on
    for (std::size_t f = 0; f < manifest.files.size(); ++f) {
        const Manifest::File& file = manifest.files[f];
        for (std::size_t k = 0; k < file.chunks.size(); ++k, ++next) {
            if (next < from)
                continue;
            const std::int64_t length = file.chunkRange(k).length;
            if (next < origins.size() && origins[next].kind == Origin::Kind::fetched) {
                objects.push_back(objectOf(file, k, at));
                places.push_back({f, k});
            }
            at += length;
        }
    }
    return {std::move(objects), std::move(places)};
}

} // namespace velmora
