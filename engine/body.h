#pragma once

#include "bytes.h"
#include "descriptor.h"

#include <cstdint>
#include <filesystem>
#include <utility>

namespace velmora {

// A received body: in memory, or in an unlinked file (spooled) when it did not fit the memory
// that its receiver may hold. Move-only; a spooled file goes with its descriptor.
class Body {
  public:
    Body() = default;
    explicit Body(Bytes bytes) noexcept : bytes_(std::move(bytes)) {}
    Body(Descriptor file, std::int64_t size) noexcept : file_(std::move(file)), size_(size) {}

    [[nodiscard]] bool spooled() const noexcept { return static_cast<bool>(file_); }

    // The bytes, read back from the file when spooled (std::system_error when that fails). Leaves
    // the Body empty.
    [[nodiscard]] Bytes take();

  private:
    Bytes bytes_;
    Descriptor file_;
    std::int64_t size_ = 0;
};

// An unlinked file for a spooled body, in folder (on the volume of what the body is for).
// Throws std::system_error when it cannot be made.
[[nodiscard]] Descriptor spoolFile(const std::filesystem::path& folder);

} // namespace velmora
