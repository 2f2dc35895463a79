#include "engine/store/proofs.h"

#include "engine/base/descriptor.h"
#include "engine/base/posix.h"
#include "engine/format/digest.h"
#include "engine/store/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Opens path for reading a chunk of count bytes at offset: only a regular file, never through a
// final link, and only when it is long enough.
Descriptor chunkFile(const fs::path& path, std::int64_t offset, std::int64_t count) noexcept {
    if (!isRegular(path) || offset < 0 || count < 0 || count > chunkSize)
        return {};
    // O_NOFOLLOW: a link swapped in after the test above is refused too.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return {};
    // A file too short to hold the chunk, as a fresh slot's files are, costs no read.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < offset + count)
        return {};
    return file;
}

} // namespace

std::optional<Bytes> read(const fs::path& path, std::int64_t offset, std::int64_t count,
                          std::string_view expected) noexcept {
    const Descriptor file = chunkFile(path, offset, count);
    if (!file)
        return std::nullopt;
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::nullopt;
    try {
        Bytes data(static_cast<std::size_t>(count));
        const std::int64_t got = readFull(file.get(), data);
        if (got != count || (got == 0 && count != 0))
            return std::nullopt;
        if (digest(data) != expected)
            return std::nullopt;
        return data;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool holds(const fs::path& path, std::int64_t offset, std::int64_t count,
           std::string_view expected) noexcept {
    const Descriptor file = chunkFile(path, offset, count);
    if (!file)
        return false;
    // Small enough to stay in the core's cache between the read and the hash.
    constexpr std::size_t bufferSize = 256 * 1024;
    try {
        thread_local std::vector<std::byte> buffer(bufferSize);
        Digest sum;
        std::int64_t at = offset;
        const std::int64_t end = offset + count;
        while (at < end) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(end - at, static_cast<std::int64_t>(buffer.size())));
            const std::int64_t got = readAt(file.get(), std::span(buffer).first(want), at);
            if (got <= 0)
                return false;
            sum.add(std::span(buffer.data(), static_cast<std::size_t>(got)));
            at += got;
        }
        return sum.text() == expected;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace velmora
