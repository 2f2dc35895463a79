#pragma once

#include "bytes.h"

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
[[nodiscard]] bool regular(const std::filesystem::path& path) noexcept;

// Makes the folder and any missing parents, each new one with permissions 0700. Throws
// std::system_error (errno, with the path) when it cannot, and Failure::verification when anything
// but a real folder stands at path afterwards (a symbolic link to a folder included).
void directory(const std::filesystem::path& path);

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

// Replaces the file at target as a whole: the bytes go to the temporary file ".NAME.tmp" beside
// it, which is flushed, renamed over target, and the folder flushed, so that after a power cut
// target holds either its old or its new content, never a torn one. A temporary file left by a
// writer that was killed is removed first. One writer per target at a time (the data folder's
// lock, the publisher's own channel folder). Throws std::system_error on failure and leaves no
// temporary file behind.
void replace(const std::filesystem::path& target, std::span<const std::byte> data);

// Flushes a folder's entries (the names created, renamed or removed in it) to the disk; throws
// std::system_error when it cannot.
void flushFolder(const std::filesystem::path& folder);

// The free bytes of the volume that holds path, for an unprivileged writer (statvfs's f_bavail
// blocks). Throws std::system_error when the volume cannot be asked.
[[nodiscard]] std::optional<std::int64_t> available(const std::filesystem::path& path);

// Throws std::system_error for the current errno, naming path.
[[noreturn]] void fail(const std::filesystem::path& path);

// Reads from fd until data is full or the file ends, retrying interrupted reads: the count read,
// fewer than data.size() only at end of file, or -1 with errno on an error.
[[nodiscard]] std::int64_t fill(int fd, std::span<std::byte> data) noexcept;

// Writes all of data to fd, retrying short and interrupted writes; throws std::system_error with
// path on an error.
void writeAll(int fd, std::span<const std::byte> data, const std::filesystem::path& path);

// The whole content of a file, never through a final symbolic link; throws std::system_error
// when it cannot be read.
[[nodiscard]] Bytes load(const std::filesystem::path& path);

} // namespace velmora
