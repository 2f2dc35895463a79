#pragma once

#include "tools/velmora-publish/channel.h"

#include "engine/base/bytes.h"
#include "engine/format/manifest.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::publish {

// The rule that a build grows: its number must be above the build the channel serves now, or
// equal to it as a repair, whose manifest comes out byte for byte the same (which writes again
// what went missing or was damaged). Each check throws std::runtime_error, saying the current
// build and what to pass, so that it can be made before anything that it judges is written.
class Growth {
  public:
    // Refuses a lower build at once, before the bundle is read at all. now: what the channel
    // folder serves, nothing when it has no current.vlm or starts over; it must outlive the
    // Growth.
    Growth(std::filesystem::path channel, std::int64_t build, const std::optional<Current>& now);

    // Refuses the files of manifest (scanned, their chunks' digests not yet known) when they
    // cannot give the published manifest, provided each chunk's digest comes out the same.
    void files(const Manifest& manifest) const;

    // Refuses chunk k of file, the manifest's index-th, when its digest is not the published one.
    void chunk(const Manifest::File& file, std::size_t index, std::size_t k) const;

    // Refuses a signed manifest that is not the published one.
    void signedForm(const Bytes& signedBytes) const;

  private:
    [[nodiscard]] std::runtime_error refusal(std::int64_t published, const std::string& why) const;

    std::filesystem::path channel_;
    std::int64_t build_;
    const Current* same_ = nullptr; // what must come out byte for byte the same
};

} // namespace velmora::publish
