#pragma once

#include "engine/errors/failure.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

// The no-space refusal with what the player is told of it, and the mapping of a full volume
// during a write to that refusal.
namespace velmora {

// Failure::noSpace with its figures: how many more bytes the volume needs, where that is known,
// and a folder on the full volume. Caught as the Failure it is (kind() is Failure::noSpace and
// what() is "noSpace"); cause() reads the figures.
class NoSpace : public Failure {
  public:
    // missing: bytes the volume lacks (more than zero), or nothing when not known; folder: a
    // folder on the full volume, the data folder where the code that noticed knows it, or empty.
    NoSpace(std::optional<std::int64_t> missing, std::filesystem::path folder)
        : Failure(Failure::noSpace), missing_(missing),
          folder_(std::make_shared<const std::filesystem::path>(std::move(folder))) {}

    [[nodiscard]] std::optional<std::int64_t> missing() const noexcept { return missing_; }
    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return *folder_; }

  private:
    std::optional<std::int64_t> missing_;
    // Shared, so that copying the exception never throws.
    std::shared_ptr<const std::filesystem::path> folder_;
};

// Runs write, a write of the update into the data folder (a chunk, a file's flush, the staging
// file, "active"). A full volume or quota (ENOSPC, EDQUOT) while it writes is the no-space
// refusal, whichever write noticed it first, so the player is told that room is missing rather
// than shown the system's text: a NoSpace naming folder (a folder on the volume written to, the
// data folder where the caller knows it), without a figure, as a write does not say how much it
// lacked. Every other error passes on unchanged.
template <typename Write> void spaceChecked(const std::filesystem::path& folder, Write write) {
    try {
        write();
    } catch (const std::system_error& error) {
        if (error.code().category() == std::generic_category() &&
            (error.code().value() == ENOSPC || error.code().value() == EDQUOT))
            throw NoSpace(std::nullopt, folder);
        throw;
    }
}

} // namespace velmora
