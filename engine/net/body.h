#pragma once

#include "engine/base/bytes.h"
#include "engine/format/digest.h"

#include <string>
#include <utility>

namespace velmora {

// A file of the update channel as a fetch received it: the bytes, and their digest text. The
// download client hashes each piece as it arrives, so a chunk's proof costs no second pass over
// it; a fetch that gets a body whole may hand over the bytes alone, which are hashed here. A
// chunk's frame from the channel comes without one: it is proved by the chunk it yields.
struct Body {
    Bytes bytes;
    std::string digest; // digest(bytes); empty for a frame as the channel sent it

    explicit Body(Bytes data) : bytes(std::move(data)), digest(velmora::digest(bytes)) {}
    Body(Bytes data, std::string sum) : bytes(std::move(data)), digest(std::move(sum)) {}
};

} // namespace velmora
