#pragma once

#include "engine/base/bytes.h"

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

using EVP_PKEY = struct evp_pkey_st;

namespace velmora {

// An OpenSSL call that failed, with the code of OpenSSL's error queue (0 when it left none).
class CryptoError : public std::runtime_error {
  public:
    CryptoError(const std::string& call, unsigned long code);
    [[nodiscard]] unsigned long code() const noexcept { return code_; }

  private:
    unsigned long code_;
};

// The publisher's Ed25519 public key (RFC 8032). Immutable; safe to share between threads.
class PublicKey {
  public:
    static constexpr std::size_t size = 32;

    // From the 32 raw key bytes. Throws CryptoError for any other length or an invalid key.
    explicit PublicKey(std::span<const std::byte> raw);

    // Whether signature is this key's valid Ed25519 signature over message. A signature of any
    // length but 64 bytes is never valid. Never throws for bad input.
    [[nodiscard]] bool verify(std::span<const std::byte> signature,
                              std::span<const std::byte> message) const;

  private:
    std::shared_ptr<EVP_PKEY> key_;
};

// Strict standard base64 (RFC 4648 alphabet, "=" padding, length a multiple of 4): any other
// character, a space or a line break included, gives nothing.
[[nodiscard]] std::optional<Bytes> fromBase64(std::string_view text);

// The standard base64 text of data, with padding and no line breaks.
[[nodiscard]] std::string toBase64(std::span<const std::byte> data);

} // namespace velmora
