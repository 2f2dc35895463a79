#pragma once

#include "engine/base/bytes.h"
#include "engine/format/manifest.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The deltas of a build's chunks against the chunks of the builds before it that the channel
// keeps.
namespace velmora::publish {

// A delta is kept only when it is at most this share of what its chunk costs without it (its
// frame, or the chunk), in percent: a player who decodes one reads its reference from the disk
// too, and a few percent of the frame would not pay for that.
inline constexpr int deltaShare = 75;

// The most builds a publication makes deltas against.
inline constexpr int maximumBases = 8;

// The level at which the references a chunk's delta may take are compared, before the chosen
// one is made at the frames' level: on the real patches of bench/deltas it picked the reference
// that level 19 picks, twenty times as fast.
inline constexpr int rankingLevel = 12;

// The builds that a publication makes deltas against: the count highest kept in the channel's
// builds/ folder below the build published, highest first. Read once; then used from any thread.
class Bases {
  public:
    // Reads the manifests of channel/builds/ (their signatures are not checked: the folder is
    // the publisher's own). Throws what kept() throws.
    Bases(std::filesystem::path channel, std::int64_t build, int count);

    // The build numbers, highest first.
    [[nodiscard]] std::vector<std::int64_t> builds() const;

    // Puts an object on the channel by its name relative to the channel, with its bytes.
    using Write = std::function<void(const std::string& name, std::span<const std::byte> bytes)>;

    // The deltas of chunk (its bytes), chunk k of file, against each base that lacks it, in the
    // bases' order, each against the chunks around the same place of the base's file most like
    // file (the same path, else the same path but for its digits), made at level and handed to
    // write under its name; only those at most deltaShare percent of cost (the bytes the chunk
    // costs without one), and each only once. Each is proved to yield the chunk first. Each chunk
    // of a reference is read from the channel's objects and proved by its digest:
    // std::runtime_error for one missing or damaged, naming it and its build; std::system_error
    // when one cannot be read. Any thread, for the chunks of one digest from one thread.
    [[nodiscard]] std::vector<Manifest::Delta> deltas(const Manifest::File& file, std::size_t k,
                                                      std::span<const std::byte> chunk,
                                                      std::int64_t cost, int level,
                                                      const Write& write) const;

  private:
    struct Base {
        std::int64_t build = 0;
        Manifest manifest;
        std::unordered_set<std::string> digests;
        std::unordered_map<std::string, std::size_t> paths;                // path -> file
        std::unordered_map<std::string, std::vector<std::size_t>> undated; // without digits
    };

    // A delta made, and its bytes.
    struct Made {
        Manifest::Delta delta;
        Bytes bytes;
    };
    // The delta of chunk k of file against a chunk of old, base's file, around the same place: of
    // the chunk there and the ones before and after it, the one zstd makes the smallest delta
    // against, compared at rankingLevel; made at level and proved.
    [[nodiscard]] Made against(const Base& base, const Manifest::File& old,
                               const Manifest::File& file, std::size_t k,
                               std::span<const std::byte> chunk, int level) const;
    // The file of base most like file; nothing when none is.
    [[nodiscard]] const Manifest::File* alike(const Base& base, const Manifest::File& file) const;
    // The bytes of chunks first to last of base's file, read from the channel and proved.
    [[nodiscard]] Bytes chunks(const Base& base, const Manifest::File& file, std::size_t first,
                               std::size_t last) const;

    std::filesystem::path channel_;
    std::vector<Base> bases_;
};

} // namespace velmora::publish
