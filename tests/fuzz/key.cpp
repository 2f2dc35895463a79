#include "tests/fuzz/key.h"

#include "engine/format/crypto.h"
#include "engine/format/manifest.h"
#include "tools/velmora-publish/keys.h"

#include <array>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace velmora::fuzz {

namespace {

// The private seed; the seed files under corpus/ were signed with it.
constexpr std::array<unsigned char, 32> seed = {
    0x56, 0x65, 0x6c, 0x6d, 0x6f, 0x72, 0x61, 0x20, 0x66, 0x75, 0x7a, 0x7a, 0x20, 0x6b, 0x65, 0x79,
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
};

const publish::PrivateKey& privateKey() {
    static const publish::PrivateKey key = [] {
        try {
            return publish::PrivateKey::fromSeed(std::as_bytes(std::span(seed)));
        } catch (const std::exception&) {
            // Without a key every input would stop at the signature: no point fuzzing on.
            std::abort();
        }
    }();
    return key;
}

} // namespace

const Bytes& publicBytes() {
    static const Bytes raw = [] {
        try {
            return privateKey().publicKey();
        } catch (const std::exception&) {
            std::abort();
        }
    }();
    return raw;
}

const PublicKey& publicKey() {
    static const PublicKey key(publicBytes());
    return key;
}

Bytes sign(std::span<const std::byte> body) {
    try {
        return signedForm(
            privateKey().signature(body),
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    } catch (const std::exception&) {
        std::abort();
    }
}

} // namespace velmora::fuzz
