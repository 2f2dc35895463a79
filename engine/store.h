#pragma once

#include "engine/bytes.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

using EVP_MD_CTX = struct evp_md_ctx_st;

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

// Whether the item itself is a regular file; a symbolic link is not followed and gives false,
// and so does every error.
[[nodiscard]] bool isRegular(const std::filesystem::path& path) noexcept;

// Makes the folder and any missing parents, each new one with permissions 0700. Throws
// std::system_error (errno, with the path) when it cannot, and Failure::verification when anything
// but a real folder stands at path afterwards (a symbolic link to a folder included).
void makeFolder(const std::filesystem::path& path);

// Makes the one folder at path, inside a parent that is already a real folder, with permissions
// 0700; a real folder already there is kept. One mkdir whatever the depth, where makeFolder()
// walks every ancestor. Throws like makeFolder().
void makeSubfolder(const std::filesystem::path& path);

// Exactly count bytes of the regular file at path from offset, when their digest is expected;
// otherwise nothing. Never follows a final symbolic link and never throws: a missing, short,
// unreadable or mismatching file are all nothing. offset >= 0; count is at most one chunk.
[[nodiscard]] std::optional<Bytes> read(const std::filesystem::path& path, std::int64_t offset,
                                        std::int64_t count, std::string_view expected) noexcept;

// Whether the count bytes of the regular file at path from offset have the digest expected: read()
// without keeping the chunk, through a small buffer of the calling thread (256 KiB), so that
// several threads can prove chunks at once for little memory. Same rules as read(); never throws.
[[nodiscard]] bool holds(const std::filesystem::path& path, std::int64_t offset, std::int64_t count,
                         std::string_view expected) noexcept;

} // namespace velmora
