// Internal to engine/update: only the layer's own sources and tests include it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

// The free space an update keeps on the volume of its data folder.
namespace velmora {

class Writer;

// The check before each chunk a run puts in place that is not there already: the volume keeps
// the chunk and spaceMargin (margin.h) free, counted as a run that puts one chunk after another in
// place would count them. The spool's bodies do not take the room of the chunk being placed (free
// counts them as free), and what the writer still has to write does. Every reference must
// outlive it; the run's thread only.
class Headroom {
  public:
    // The volume's free bytes (nothing when it does not say; the query's error passes on).
    using Free = std::function<std::optional<std::int64_t>()>;

    // root: the folder a refusal names.
    Headroom(Free free, Writer& writer, std::filesystem::path root);

    // Returns when the volume has room for a chunk of length bytes and the margin, or says
    // nothing. Otherwise throws NoSpace (nospace.h) with root and as missing what the volume
    // lacks for the rest of the build: rest() (the bytes the build still puts in place from
    // this chunk on) and the margin. Throws the query's and the writer's errors.
    void ensure(std::int64_t length, const std::function<std::int64_t()>& rest) const;

  private:
    Free free_;
    Writer& writer_;
    std::filesystem::path root_;
};

} // namespace velmora
