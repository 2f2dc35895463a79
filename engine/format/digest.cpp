/*
 * Computes the SHA-256 text that names a chunk, in one call or piece by piece through an OpenSSL
 * context that Digest owns. Both ways end in hex(), so the same bytes give the same text.
 */
#include "engine/format/digest.h"

#include <openssl/evp.h>

#include <array>
#include <new>

namespace velmora {

namespace {

std::string hex(const std::array<unsigned char, 32>& sum) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < sum.size(); ++i) {
        // High half first: the byte 0xa5 becomes "a" at place 2i and "5" at 2i + 1.
        text[2 * i] = digits[sum[i] >> 4];
        text[2 * i + 1] = digits[sum[i] & 0xf];
    }
    return text;
}

} // namespace

std::string digest(std::span<const std::byte> data) {
    std::array<unsigned char, 32> sum{};
    unsigned int length = 0;
    // EVP_Digest uses the processor's SHA extensions where it has them.
    EVP_Digest(data.data(), data.size(), sum.data(), &length, EVP_sha256(), nullptr);
    return hex(sum);
}

Digest::Digest() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    // When this throws, a context already made is still freed, since the member context_ is fully
    // built by then.
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

void Digest::add(std::span<const std::byte> piece) noexcept {
    EVP_DigestUpdate(context_.get(), piece.data(), piece.size());
}

std::string Digest::text() {
    std::array<unsigned char, 32> sum{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), sum.data(), &length);
    return hex(sum);
}

} // namespace velmora
