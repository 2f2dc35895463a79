/*
 * Maps a phase to a string literal, so the returned view stays valid for the program's whole life.
 */
#include "engine/update/phase.h"

namespace velmora {

std::string_view phaseName(Phase phase) noexcept {
    switch (phase) {
    case Phase::checking:
        return "checking";
    case Phase::installing:
        return "installing";
    case Phase::verifying:
        return "verifying";
    }
    return "checking";
}

} // namespace velmora
