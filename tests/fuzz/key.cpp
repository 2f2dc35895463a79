#include "key.h"

#include "crypto.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmora::fuzz {

namespace {

// The private seed; the seed files under corpus/ were signed with it.
constexpr std::array<unsigned char, 32> seed = {
    0x56, 0x65, 0x6c, 0x6d, 0x6f, 0x72, 0x61, 0x20, 0x66, 0x75, 0x7a, 0x7a, 0x20, 0x6b, 0x65, 0x79,
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
};

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

const Key& privateKey() {
    static const Key key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
        &EVP_PKEY_free);
    // Without a key every input would stop at the signature: no point fuzzing on.
    if (!key)
        std::abort();
    return key;
}

} // namespace

const Bytes& publicBytes() {
    static const Bytes raw = [] {
        Bytes out(PublicKey::size);
        std::size_t length = out.size();
        if (EVP_PKEY_get_raw_public_key(privateKey().get(),
                                        reinterpret_cast<unsigned char*>(out.data()), &length) != 1)
            std::abort();
        return out;
    }();
    return raw;
}

const PublicKey& publicKey() {
    static const PublicKey key(publicBytes());
    return key;
}

Bytes sign(std::span<const std::byte> body) {
    using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    const Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Bytes signature(64);
    std::size_t length = signature.size();
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, privateKey().get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1)
        std::abort();
    const std::string line = toBase64(signature) + "\n";
    Bytes out(line.size() + body.size());
    std::memcpy(out.data(), line.data(), line.size());
    if (!body.empty())
        std::memcpy(out.data() + line.size(), body.data(), body.size());
    return out;
}

} // namespace velmora::fuzz
