#pragma once

#include "engine/errors/failure.h"

#include <cerrno>
#include <system_error>

namespace velmora {

// Runs write, a write of the update into the data folder (a chunk, a file's flush, the staging
// file, "active"). A full volume or quota (ENOSPC, EDQUOT) while it writes is the no-space
// refusal, whichever write noticed it first, so the player is told that room is missing rather
// than shown the system's text; every other error passes on unchanged.
template <typename Write> void spaceChecked(Write write) {
    try {
        write();
    } catch (const std::system_error& error) {
        if (error.code().category() == std::generic_category() &&
            (error.code().value() == ENOSPC || error.code().value() == EDQUOT))
            throw Failure(Failure::noSpace);
        throw;
    }
}

} // namespace velmora
