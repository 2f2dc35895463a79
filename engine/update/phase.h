#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace velmora {

// What a running attempt is doing.
enum class Phase {
    checking,   // validating the installed copy (offline play, or the build is already installed)
    installing, // assembling chunks into a slot
    verifying,  // validating a newly assembled slot
};

// "checking", "installing" or "verifying".
[[nodiscard]] std::string_view phaseName(Phase phase) noexcept;

// A progress report: done and total are bytes over the whole build; filename is the last path
// component of the file being handled. Called synchronously on the engine's thread.
using Progress = std::function<void(Phase phase, std::int64_t done, std::int64_t total,
                                    std::string_view filename)>;

} // namespace velmora
