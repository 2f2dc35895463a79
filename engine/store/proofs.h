#pragma once

#include "engine/base/bytes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// Proofs of a chunk in place: the bytes of a file at a chunk's range against the chunk's name.
namespace velmora {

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
