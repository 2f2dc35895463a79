#pragma once

#include <cstdint>
#include <filesystem>

namespace velmora {

// How copyRange() put the bytes in place.
enum class CopyWay {
    cloned, // FICLONERANGE: the two files now share the blocks (btrfs, XFS with reflink)
    copied, // copy_file_range: the kernel copied them, not through our memory
    written // read and written through a buffer of the calling thread
};

// Puts length bytes of the file open as from, at offset at, into the file open as to (for
// writing) at offset, by the cheapest way the file system allows: a shared-block clone (where
// both offsets keep to the blocks), else an in-kernel copy, else a plain read and write. An
// unaligned tail or any refusal of one way falls back to the next for the part not yet done. The
// bytes are not hashed again: the caller proves the source range first. Throws
// std::system_error naming path (the target) when the plain way fails too, or when from ends
// before at + length.
CopyWay copyRange(int from, std::int64_t at, int to, std::int64_t offset, std::int64_t length,
                  const std::filesystem::path& path);

} // namespace velmora
