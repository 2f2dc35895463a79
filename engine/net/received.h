#pragma once

#include "engine/base/bytes.h"
#include "engine/net/body.h"
#include "engine/net/spool.h"

#include <cstdint>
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

    // The body, read back from the file when spooled (std::system_error when that fails).
    // Leaves this empty.
    [[nodiscard]] Body take();

  private:
    Body body_{Bytes(), std::string()};
    SpoolFile file_;
    std::int64_t size_ = 0;
};

} // namespace velmora
