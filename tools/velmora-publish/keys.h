#pragma once

#include "engine/base/bytes.h"

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

using EVP_PKEY = struct evp_pkey_st;

namespace velmora::publish {

// The publisher's Ed25519 private key. Its secret bytes never leave this type except into the
// key file that save() creates. Move-only.
class PrivateKey {
  public:
    // A new random key. Throws CryptoError.
    [[nodiscard]] static PrivateKey generate();

    // The key whose 32 secret bytes are seed: the same seed always gives the same key, for
    // signatures that must be the same in every run. Throws CryptoError.
    [[nodiscard]] static PrivateKey fromSeed(std::span<const std::byte, 32> seed);

    // The key in a PEM file (PKCS#8, unencrypted, as keygen or `openssl genpkey` writes it).
    // Throws std::system_error when the file cannot be read and std::runtime_error when it holds
    // no unencrypted Ed25519 private key; never asks for a passphrase.
    [[nodiscard]] static PrivateKey load(const std::filesystem::path& pem);

    // Creates pem with permissions 0600 and writes the key to it as PEM PKCS#8. Refuses an
    // existing file (std::runtime_error) and never widens or follows what stands at pem; on any
    // failure after creating it the file is removed again. Throws std::system_error, CryptoError.
    void save(const std::filesystem::path& pem) const;

    // The 32 raw bytes of the public half.
    [[nodiscard]] Bytes publicKey() const;

    // The public half as the launcher's key resource holds it: 44 base64 characters.
    [[nodiscard]] std::string publicText() const;

    // The 64-byte Ed25519 signature of message. Throws CryptoError.
    [[nodiscard]] Bytes signature(std::span<const std::byte> message) const;

  private:
    using Owned = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
    explicit PrivateKey(Owned key) noexcept : key_(std::move(key)) {}
    Owned key_;
};

} // namespace velmora::publish
