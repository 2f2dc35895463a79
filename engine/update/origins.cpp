#include "engine/update/internal/origins.h"

#include "engine/format/names.h"

#include "engine/base/guarded.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/store/proofs.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <unordered_set>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Places of one digest tried at most in a tree: a build rarely holds a chunk more than a few
// times, and each try reads and hashes a chunk.
constexpr std::size_t mostPlaces = 4;

// The deltas of one chunk that are tried at most, as many as an Origin can name.
constexpr std::size_t deltaLimit = std::numeric_limits<std::uint8_t>::max();

} // namespace

// A place of a tree, as its file's path and the chunk's range, ready to prove.
struct Candidate {
    fs::path path;
    Manifest::Range range;
    Origin origin;
};

// One chunk of a delta's reference, as a proof job sees it: at an earlier place of this build,
// or to be proved at one of the places of the trees that may hold it.
struct Referred {
    std::string digest;
    bool earlier = false;
    std::vector<Candidate> candidates;
};

namespace {

// The first place of candidates that holds the chunk name, proved in their order; nothing when
// none does. Throws Cancelled.
std::optional<Origin> firstHolding(std::span<const Candidate> candidates, const std::string& name,
                                   const std::stop_token& stop) {
    for (const Candidate& candidate : candidates) {
        checkpoint(stop);
        if (holds(candidate.path, candidate.range.offset, candidate.range.length, name))
            return candidate.origin;
    }
    return std::nullopt;
}

} // namespace

// The proofs of the chunks that deltas name as their references: each proved once, by the first
// job that needs it, while any other job that needs it meanwhile waits for that proof. Shared by
// the jobs, which may outlive the Origins. Any thread.
class References {
  public:
    // Where the chunk referred is held, proving its candidates the first time; nothing when none
    // holds it. Throws Cancelled, after which the chunk counts as held nowhere.
    std::optional<Origin> held(const Referred& referred, const std::stop_token& stop) {
        {
            Lock lock(mutex_);
            const auto emplaced = proofs_.try_emplace(referred.digest);
            // The element, not the iterator: another job's proof may be added, and the map
            // rehashed, while this one waits without the lock.
            const Proof& proof = emplaced.first->second;
            if (!emplaced.second) {
                changed_.wait(lock, [&]() VELMORA_REQUIRES(mutex_) { return proof.done; });
                return proof.origin;
            }
        }
        // Settled on every way out, so that no job waits for a proof that ended in a stop.
        struct Settle {
            References& references;
            const std::string& digest;
            std::optional<Origin> origin;
            ~Settle() {
                {
                    const Lock lock(references.mutex_);
                    Proof& proof = references.proofs_.at(digest);
                    proof.origin = origin;
                    proof.done = true;
                }
                references.changed_.notify_all();
            }
        } settle{*this, referred.digest, std::nullopt};
        settle.origin = firstHolding(referred.candidates, referred.digest, stop);
        return settle.origin;
    }

    // The place found to hold digest, once its proof is done.
    [[nodiscard]] std::optional<Origin> found(const std::string& digest) {
        const Lock lock(mutex_);
        const auto proof = proofs_.find(digest);
        if (proof == proofs_.end() || !proof->second.done)
            return std::nullopt;
        return proof->second.origin;
    }

  private:
    struct Proof {
        bool done = false;
        std::optional<Origin> origin;
    };
    Mutex mutex_;
    std::condition_variable_any changed_;
    std::unordered_map<std::string, Proof> proofs_ VELMORA_GUARDED_BY(mutex_);
};

Origins::Origins(Pool& pool, const fs::path& bundle, const Manifest& manifest, Tree installed,
                 Tree previous, std::stop_token stop)
    : bundle_(bundle), manifest_(manifest), installed_(std::move(installed)),
      previous_(std::move(previous)), stop_(std::move(stop)),
      references_(std::make_shared<References>()) {
    std::size_t i = 0;
    for (std::size_t f = 0; f < manifest_.files.size(); ++f) {
        const Manifest::File& file = manifest_.files[f];
        for (std::size_t k = 0; k < file.chunks.size(); ++k)
            first_.emplace(file.chunks[k],
                           First{i++,
                                 {Origin::Kind::earlier, static_cast<std::uint32_t>(f),
                                  static_cast<std::uint32_t>(k)}});
        for (const Manifest::Delta& delta : file.deltas)
            referred_.insert(delta.reference.begin(), delta.reference.end());
    }
    installedAt_ = index(installed_);
    previousAt_ = index(previous_);
    if (anything())
        proved_.emplace(pool, 2 * hashThreads(), proofs());
    else
        unproved();
}

void Origins::unproved() {
    // A fresh install into an empty slot: every digest is fetched once, and copied from its
    // first place for every other.
    for (const Manifest::File& file : manifest_.files)
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            const std::size_t number = known_.size();
            const First& first = first_.at(file.chunks[k]);
            if (first.number != number) {
                known_.push_back(first.place);
                continue;
            }
            Origin fetched;
            const std::span<const Manifest::Delta> deltas = file.deltasOf(k);
            for (std::size_t d = 0; d < deltas.size() && d < deltaLimit; ++d)
                if (std::all_of(deltas[d].reference.begin(), deltas[d].reference.end(),
                                [&](const std::string& chunk) { return earlier(chunk, number); })) {
                    fetched.delta = static_cast<std::uint8_t>(d + 1);
                    break;
                }
            known_.push_back(fetched);
        }
}

Origins::Index Origins::index(const Tree& tree) const {
    Index places;
    if (!tree.manifest)
        return places;
    for (std::size_t f = 0; f < tree.manifest->files.size(); ++f) {
        const Manifest::File& file = tree.manifest->files[f];
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            if (!first_.contains(file.chunks[k]) && !referred_.contains(file.chunks[k]))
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

bool Origins::earlier(std::string_view digest, std::size_t number) const {
    const auto first = first_.find(digest);
    return first != first_.end() && first->second.number < number;
}

void Origins::add(std::vector<Candidate>& candidates, std::string_view name, const Tree& tree,
                  const Index& index, Origin::Kind kind) const {
    const auto found = index.find(name);
    if (found == index.end())
        return;
    for (const auto& [file, chunk] : found->second) {
        const Manifest::File& source = tree.manifest->files[file];
        candidates.push_back(
            {tree.bundle / source.path, source.chunkRange(chunk), Origin{kind, file, chunk}});
    }
}

std::vector<std::vector<Referred>> Origins::referred(const Manifest::File& file, std::size_t k,
                                                     std::size_t number) const {
    std::vector<std::vector<Referred>> deltas;
    for (const Manifest::Delta& delta :
         file.deltasOf(k).first(std::min(file.deltasOf(k).size(), deltaLimit))) {
        std::vector<Referred>& chunks = deltas.emplace_back();
        for (const std::string& digest : delta.reference) {
            Referred& chunk = chunks.emplace_back(Referred{digest, earlier(digest, number), {}});
            if (chunk.earlier)
                continue;
            add(chunk.candidates, digest, installed_, installedAt_, Origin::Kind::installed);
            add(chunk.candidates, digest, previous_, previousAt_, Origin::Kind::previous);
        }
    }
    return deltas;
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
        add(candidates, name, installed_, installedAt_, Origin::Kind::installed);
        std::stable_partition(candidates.begin(), candidates.end(), [&](const Candidate& c) {
            return c.origin.chunk == k &&
                   installed_.manifest->files[c.origin.file].path == entry.path;
        });
        const First& first = first_.at(name);
        const std::optional<Origin> earlier =
            first.number < number ? std::optional(first.place) : std::nullopt;
        const std::size_t beforeEarlier = candidates.size();
        add(candidates, name, previous_, previousAt_, Origin::Kind::previous);
        return [target = bundle_ / entry.path, range = entry.chunkRange(k), name,
                candidates = std::move(candidates), beforeEarlier, earlier,
                deltas = referred(entry, k, number), references = references_,
                stop = stop_]() -> Origin {
            checkpoint(stop);
            if (holds(target, range.offset, range.length, name))
                return {Origin::Kind::inPlace};
            const std::span<const Candidate> before = std::span(candidates).first(beforeEarlier);
            if (const std::optional<Origin> found = firstHolding(before, name, stop))
                return *found;
            if (earlier)
                return *earlier;
            if (const std::optional<Origin> found =
                    firstHolding(std::span(candidates).subspan(beforeEarlier), name, stop))
                return *found;
            // From the channel: as the first delta whose reference is held whole.
            Origin fetched;
            for (std::size_t d = 0; d < deltas.size() && fetched.delta == 0; ++d)
                if (std::all_of(deltas[d].begin(), deltas[d].end(), [&](const Referred& chunk) {
                        return chunk.earlier || references->held(chunk, stop);
                    }))
                    fetched.delta = static_cast<std::uint8_t>(d + 1);
            return fetched;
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

std::optional<std::vector<Origin>> Origins::reference(std::size_t i, const Manifest::Delta& delta) {
    std::vector<Origin> sources;
    for (const std::string& digest : delta.reference) {
        if (const auto first = first_.find(digest);
            first != first_.end() && first->second.number < i) {
            // Read where that place itself came from when that is a tree of the player's, which
            // holds it now; else from the slot, once the assembly put it there.
            const Origin there = at(first->second.number);
            const bool copied =
                there.kind == Origin::Kind::installed || there.kind == Origin::Kind::previous;
            sources.push_back(copied ? there : first->second.place);
            continue;
        }
        const std::optional<Origin> found = references_->found(digest);
        if (!found)
            return std::nullopt;
        sources.push_back(*found);
    }
    return sources;
}

const Manifest::Delta* deltaOf(const Manifest::File& file, std::size_t k, const Origin& origin) {
    if (origin.kind != Origin::Kind::fetched || origin.delta == 0)
        return nullptr;
    const std::span<const Manifest::Delta> deltas = file.deltasOf(k);
    return origin.delta <= deltas.size() ? &deltas[origin.delta - 1] : nullptr;
}

ObjectRef objectOf(const Manifest::File& file, std::size_t k, const Origin& origin,
                   std::int64_t at) {
    const std::int64_t length = file.chunkRange(k).length;
    if (const Manifest::Delta* delta = deltaOf(file, k, origin))
        return {deltaName(file.chunks[k], delta->reference), delta->length, at};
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
                objects.push_back(objectOf(file, k, origins[next], at));
                places.push_back({f, k, next});
            }
            at += length;
        }
    }
    return {std::move(objects), std::move(places)};
}

} // namespace velmora
