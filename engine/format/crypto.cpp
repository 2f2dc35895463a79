/*
 * Checks Ed25519 signatures and converts base64 through OpenSSL. A PublicKey is built once from
 * raw bytes, throwing CryptoError if OpenSSL refuses them, and verify() then only reads it and
 * reports failure as false. The base64 pair sizes its buffers for OpenSSL's block functions and
 * trims them to the real length afterwards.
 */
#include "engine/format/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace velmora {

namespace {

std::string reason(unsigned long code) {
    const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    // A zero code, or one without a reason text, gets the fallback, since a std::string must not
    // be built from null.
    return text != nullptr ? text : "OpenSSL error";
}

} // namespace

CryptoError::CryptoError(const std::string& call, unsigned long code)
    : std::runtime_error(call + ": " + reason(code)), code_(code) {}

PublicKey::PublicKey(std::span<const std::byte> raw) {
    // ERR_get_error() returns the oldest queued error, so leftovers must go first or the exception
    // could carry another call's code.
    ERR_clear_error();
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    if (key == nullptr)
        throw CryptoError("EVP_PKEY_new_raw_public_key", ERR_get_error());
    key_.reset(key, &EVP_PKEY_free);
}

bool PublicKey::verify(std::span<const std::byte> signature,
                       std::span<const std::byte> message) const {
    if (signature.size() != 64)
        return false;
    using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes internally: no digest is named, and the message goes in one call.
    const bool valid =
        context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    // A rejected signature can leave entries in this thread's error queue; they are dropped so
    // that a later call does not report them as its own.
    ERR_clear_error();
    return valid;
}

namespace {

bool alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

} // namespace

std::optional<Bytes> fromBase64(std::string_view text) {
    // OpenSSL's decoder trims whitespace and line ends, which must be refused here, so the form
    // is checked first and only then decoded.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    // Only the counted padding is exempt, so "=" anywhere earlier is refused: "A===" has padding 2
    // and fails at its second character.
    for (std::size_t i = 0; i + padding < text.size(); ++i)
        if (!alphabet(text[i]))
            return std::nullopt;
    Bytes out(text.size() / 4 * 3);
    if (text.empty())
        return out;
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" gives length 3, and taking off
    // padding 2 leaves the one real byte.
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

std::string toBase64(std::span<const std::byte> data) {
    // The extra byte is for the NUL that EVP_EncodeBlock appends: one input byte needs 4
    // characters plus 1, and the resize below cuts the string back to 4.
    std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(data.data()),
                                       static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

} // namespace velmora
