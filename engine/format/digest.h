#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

using EVP_MD_CTX = struct evp_md_ctx_st;

// The chunk of the format, and the digest that names it.
namespace velmora {

// Files are cut into chunks of this many bytes (8 MiB), the last one shorter.
inline constexpr std::int64_t chunkSize = 8'388'608;

// The SHA-256 of data as 64 lowercase hexadecimal characters: the name of a chunk.
[[nodiscard]] std::string digest(std::span<const std::byte> data);

// The same SHA-256 over bytes given piece by piece, as they arrive: text() is what digest() gives
// for all the pieces added, in order, as one span. Move-only; one thread at a time.
class Digest {
  public:
    Digest(); // throws std::bad_alloc when OpenSSL cannot make its context
    void add(std::span<const std::byte> piece) noexcept;
    // Ends the digest; add() and text() may not be called afterwards.
    [[nodiscard]] std::string text();

  private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

} // namespace velmora
