/*
 * Turns a refusal's kind into a string literal, so what() allocates nothing and its text outlives
 * the exception.
 */
#include "engine/errors/failure.h"

namespace velmora {

const char* Failure::what() const noexcept {
    switch (kind_) {
    case verification:
        return "verification";
    case obsolete:
        return "obsolete";
    case noSpace:
        return "noSpace";
    case offline:
        return "offline";
    case busy:
        return "busy";
    }
    return "failure";
}

} // namespace velmora
