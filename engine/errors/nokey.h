#pragma once

#include "engine/errors/failure.h"

#include <filesystem>
#include <memory>
#include <utility>

namespace velmora {

// Failure::verification for a publisher's key file that holds no key: its text is not the
// base64 of one. Carries what the file was named as. Caught as the Failure it is; cause() reads
// the file.
class NoKey : public Failure {
  public:
    explicit NoKey(std::filesystem::path file)
        : Failure(Failure::verification),
          file_(std::make_shared<const std::filesystem::path>(std::move(file))) {}

    [[nodiscard]] const std::filesystem::path& file() const noexcept { return *file_; }

  private:
    // Shared, so that copying the exception never throws.
    std::shared_ptr<const std::filesystem::path> file_;
};

} // namespace velmora
