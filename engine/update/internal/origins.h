// Internal to engine/update: only the layer's own sources and tests include it.
#pragma once

#include "engine/base/pool.h"
#include "engine/format/manifest.h"
#include "engine/net/object.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Where each chunk of a build comes from: the slot itself, the files the player already has, or
// the channel (as the chunk, its frame, or a delta against chunks the player has), proved by
// digest on the hashing threads ahead of the assembly.
namespace velmora {

class References;
struct Candidate;
struct Referred;

// Where one chunk of the build comes from.
struct Origin {
    enum class Kind : std::uint8_t {
        inPlace,   // in the slot at its own place already
        installed, // copied from the installed bundle, at any place its manifest gives it
        previous,  // copied from what the slot set aside of another build
        earlier,   // copied from an earlier place of this build in the slot, once that is done
        fetched,   // from the channel: the first place of a digest that is nowhere else
    };
    Kind kind = Kind::fetched;
    std::uint32_t file = 0;  // the file and chunk copied from, in the manifest of the tree it
    std::uint32_t chunk = 0; // comes from (this build's for earlier)
    // For fetched: 1 + the number of the chunk's delta (in its file's deltasOf()) fetched and
    // decoded against its reference, which the player holds; 0: the frame, or the chunk itself.
    std::uint8_t delta = 0;

    friend bool operator==(const Origin&, const Origin&) = default;
};

// Where a chunk goes: its file's place in the manifest, its number in that file, and its number
// in the build.
struct Place {
    std::size_t file;
    std::size_t k;
    std::size_t number;
};

// The delta of chunk k of file that origin names; nullptr when it names none.
[[nodiscard]] const Manifest::Delta* deltaOf(const Manifest::File& file, std::size_t k,
                                             const Origin& origin);

// The object of the channel that chunk k of file, whose origin is the channel, is fetched as:
// the delta that origin names, else its zstd frame where the manifest lists one, else the chunk
// itself. at: the bytes of the build before it, for a window. A delta is handed out by a window as
// it came (decoded by the run, which holds its reference), so it counts by its own length.
[[nodiscard]] ObjectRef objectOf(const Manifest::File& file, std::size_t k, const Origin& origin,
                                 std::int64_t at = 0);

// Each chunk of the build from chunk number from on whose entry in origins (one for each chunk,
// in manifest order) is the channel: the object it is fetched as (the bytes of the build from
// chunk from on before it as its at), in manifest order, and where each goes.
[[nodiscard]] std::pair<std::vector<ObjectRef>, std::vector<Place>>
toFetch(const Manifest& manifest, const std::vector<Origin>& origins, std::size_t from);

// A bundle folder that may hold chunks of the build, and the manifest it holds them as. Every
// chunk taken from it is proved by its digest first.
struct Tree {
    std::filesystem::path bundle;
    const Manifest* manifest = nullptr; // nullptr: no tree
};

// The origin of every chunk of manifest, in manifest order, each the first of: in place in the
// slot's bundle, the same path and offset of the installed tree, any other place of the installed
// tree that its manifest lists with the chunk's digest, an earlier place of this build with the
// same digest (fetched once, copied for every other place), what the slot set aside of another
// build (previous), and the channel. A chunk from the channel is fetched as the first of its
// deltas whose reference the player holds whole: each of its chunks at an earlier place of this
// build (put in place by the time the delta's turn comes), or proved by digest at a place of the
// installed tree or of what the slot set aside (each such chunk proved once, however many deltas
// name it); else as its frame or itself. A thread of its own drives the proofs on pool's threads
// through the whole build as fast as they go, not as fast as the assembly takes them, so that
// every object to fetch is known early (for a window of transfers) while the assembly already
// puts in the chunks proved so far. A proof never looks at a range that the assembly writes
// before taking that proof. Without a tree and with nothing of the build in the slot, nothing
// is proved. Everything given must outlive this.
class Origins {
  public:
    Origins(Pool& pool, const std::filesystem::path& bundle, const Manifest& manifest,
            Tree installed, Tree previous, std::stop_token stop);
    Origins(const Origins&) = delete;
    Origins& operator=(const Origins&) = delete;
    // Abandons the proofs not yet begun; those under way (one chunk each) end first.
    ~Origins() = default;

    // The origin of chunk i of the build, waiting for its proof; rethrows what a proof before it
    // threw (Cancelled).
    [[nodiscard]] Origin at(std::size_t i);
    // Whether every origin is known.
    [[nodiscard]] bool complete();
    // Every origin, waiting for the last; rethrows what a proof threw.
    [[nodiscard]] const std::vector<Origin>& all();
    // Where each chunk of delta's reference is read from, in the reference's order, for chunk i
    // of the build whose origin named that delta: an earlier place of this build (earlier: in
    // the slot once the assembly put it there), or the place of the installed tree or of what
    // the slot set aside that proved to hold it. Nothing when a chunk of it is held nowhere (a
    // delta that no origin named). Only after at(i).
    [[nodiscard]] std::optional<std::vector<Origin>> reference(std::size_t i,
                                                               const Manifest::Delta& delta);

  private:
    // Places of a digest in a manifest: file and chunk.
    using Places = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    using Index = std::unordered_map<std::string_view, Places>;

    // The places of tree's manifest that hold a digest of this build or of a delta's reference,
    // a few at most for each.
    [[nodiscard]] Index index(const Tree& tree) const;
    // The origin of every chunk when nothing is to be proved: its first place of the build, or
    // the channel, as its first delta whose reference is wholly at earlier places or its frame.
    void unproved();
    [[nodiscard]] Lookahead<Origin>::Generator proofs();
    [[nodiscard]] bool anything() const;
    // Whether digest is a chunk of this build at a place before chunk number.
    [[nodiscard]] bool earlier(std::string_view digest, std::size_t number) const;
    // The places of tree that may hold chunk name, from index, as candidates of kind.
    void add(std::vector<Candidate>& candidates, std::string_view name, const Tree& tree,
             const Index& index, Origin::Kind kind) const;
    // The chunks of the references of chunk k of file's deltas (the build's chunk number), each
    // to be proved unless it is at an earlier place of this build.
    [[nodiscard]] std::vector<std::vector<Referred>>
    referred(const Manifest::File& file, std::size_t k, std::size_t number) const;

    const std::filesystem::path& bundle_;
    const Manifest& manifest_;
    const Tree installed_;
    const Tree previous_;
    const std::stop_token stop_;
    // The first place of each digest of the build: the chunk's number in the build, and the
    // origin of every later place with that digest.
    struct First {
        std::size_t number;
        Origin place;
    };
    std::unordered_map<std::string_view, First> first_;
    // The digests that deltas of this build name in their references.
    std::unordered_set<std::string_view> referred_;
    Index installedAt_;
    Index previousAt_;
    // The proofs of the chunks of deltas' references, shared with the jobs that make them.
    std::shared_ptr<References> references_;
    std::vector<Origin> known_; // without proofs
    std::optional<BackgroundLookahead<Origin>> proved_;
};

} // namespace velmora
