#pragma once

#include "engine/base/bytes.h"
#include "engine/base/descriptor.h"
#include "engine/net/body.h"
#include "engine/net/spool.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace velmora {

// A body as a transfer received it, with the digest taken as it arrived: in memory, or in an
// unnamed file of the run's spool when it did not fit the memory that its receiver may hold.
// Move-only; a spooled file goes with it.
class ReceivedBody {
  public:
    ReceivedBody() = default;
    explicit ReceivedBody(Body body) noexcept : body_(std::move(body)) {}
    ReceivedBody(SpoolFile file, std::int64_t size, std::string digest) noexcept
        : body_(Bytes(), std::move(digest)), file_(std::move(file)), size_(size) {}

    [[nodiscard]] bool spooled() const noexcept { return static_cast<bool>(file_); }
    // Its length in bytes.
    [[nodiscard]] std::int64_t size() const noexcept {
        return spooled() ? size_ : static_cast<std::int64_t>(body_.bytes.size());
    }

    // The digest of its bytes, taken as they arrived.
    [[nodiscard]] const std::string& digest() const noexcept { return body_.digest; }

    // The body, read back from the file when spooled (std::system_error when that fails).
    // Leaves this empty.
    [[nodiscard]] Body take();
    // A spooled body's file, to copy from where it stands instead of reading it back into
    // memory; the file stays open and counted by its spool until the last holder of the result
    // drops it. Leaves this empty. Only for a spooled body.
    [[nodiscard]] std::shared_ptr<const Descriptor> file();

    // A spooled body's file, for the same body to be received into anew; none for a body in
    // memory. Leaves this empty.
    [[nodiscard]] SpoolFile release() noexcept {
        size_ = 0;
        return std::move(file_);
    }

  private:
    Body body_{Bytes(), std::string()};
    SpoolFile file_;
    std::int64_t size_ = 0;
};

} // namespace velmora
