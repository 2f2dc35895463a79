#pragma once

#include "engine/base/bytes.h"

#include <span>

namespace velmora {
class PublicKey;
}

namespace velmora::fuzz {

// The harnesses' publisher: an Ed25519 key made from 32 constant bytes, so that the same inputs
// sign to the same bytes in every run and the seed files stay valid across runs.
[[nodiscard]] const PublicKey& publicKey();
// The same key's 32 raw public bytes, as an Updater is given them.
[[nodiscard]] const Bytes& publicBytes();

// "base64 signature, line feed, body": a signed manifest that the key above accepts.
[[nodiscard]] Bytes sign(std::span<const std::byte> body);

} // namespace velmora::fuzz
