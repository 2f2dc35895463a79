#pragma once

#include "engine/base/bytes.h"

#include <span>
#include <string>

namespace velmora {

// The record "active": one slot letter, 'A' or 'B' (upper case only), followed by the signed
// manifest bytes of that slot's installation exactly as they were published. Written whole and
// last by an update; read by every run.
struct Record {
    std::string letter; // "A" or "B"
    Bytes data;         // the signed manifest bytes, without the slot letter

    // The bytes of the record file. letter must be "A" or "B".
    [[nodiscard]] Bytes encode() const;

    // The record that bytes hold. Throws Failure::verification when they are empty or do not
    // begin with a slot letter; the manifest bytes are not checked here.
    [[nodiscard]] static Record decode(std::span<const std::byte> bytes);
};

} // namespace velmora
