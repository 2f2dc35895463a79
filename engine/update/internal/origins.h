// Internal to engine/update: only the layer's own sources and tests include it.
#pragma once

#include "engine/base/pool.h"
#include "engine/format/manifest.h"
#include "engine/net/object.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Where each chunk of a build comes from: the slot itself, the files the player already has, or
// the channel, proved by digest on the hashing threads ahead of the assembly.
namespace velmora {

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

    friend bool operator==(const Origin&, const Origin&) = default;
};

// Where a chunk goes: its file's place in the manifest, and its number in that file.
struct Place {
    std::size_t file;
    std::size_t k;
};

// The object of the channel that chunk k of file is fetched as: its zstd frame where the manifest
// lists one, else the chunk itself. at: the bytes of the build before it, for a window.
[[nodiscard]] ObjectRef objectOf(const Manifest::File& file, std::size_t k, std::int64_t at = 0);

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
// build (previous), and the channel. A thread of its own drives the proofs on pool's threads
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

  private:
    // Places of a digest in a manifest: file and chunk.
    using Places = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    using Index = std::unordered_map<std::string_view, Places>;

    // The places of tree's manifest that hold a digest of this build, a few at most for each.
    [[nodiscard]] Index index(const Tree& tree) const;
    [[nodiscard]] Lookahead<Origin>::Generator proofs();
    [[nodiscard]] bool anything() const;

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
    Index installedAt_;
    Index previousAt_;
    std::vector<Origin> known_; // without proofs
    std::optional<BackgroundLookahead<Origin>> proved_;
};

} // namespace velmora
