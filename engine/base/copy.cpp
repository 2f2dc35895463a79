#include "engine/base/copy.h"

#include "engine/base/posix.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace velmora {

namespace {

// The block size that a clone must keep to: 4 KiB covers ext4, XFS and btrfs as made by default.
constexpr std::int64_t cloneAlignment = 4096;

bool cloned(int from, std::int64_t at, int to, std::int64_t offset, std::int64_t length) {
    if (length == 0 || at % cloneAlignment != 0 || offset % cloneAlignment != 0 ||
        length % cloneAlignment != 0)
        return false;
    file_clone_range range{};
    range.src_fd = from;
    range.src_offset = static_cast<__u64>(at);
    range.src_length = static_cast<__u64>(length);
    range.dest_offset = static_cast<__u64>(offset);
    // Any refusal (EOPNOTSUPP on ext4, EXDEV, EINVAL for an odd block size) leaves the copy to
    // the next way.
    return ::ioctl(to, FICLONERANGE, &range) == 0;
}

// Copies as much as the kernel will; returns the bytes done.
std::int64_t copied(int from, std::int64_t at, int to, std::int64_t offset, std::int64_t length) {
    std::int64_t done = 0;
    while (done < length) {
        loff_t in = at + done;
        loff_t out = offset + done;
        const ssize_t put =
            ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(length - done), 0);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        done += put;
    }
    return done;
}

void written(int from, std::int64_t at, int to, std::int64_t offset, std::int64_t length,
             const std::filesystem::path& path) {
    thread_local std::vector<std::byte> buffer(1024 * 1024);
    std::int64_t done = 0;
    while (done < length) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(length - done, static_cast<std::int64_t>(buffer.size())));
        const std::int64_t got = readAt(from, std::span(buffer).first(want), at + done);
        if (got < 0)
            throwErrno(path);
        if (got == 0)
            throwErrno(EIO, path);
        writeAllAt(to, std::span(buffer).first(static_cast<std::size_t>(got)), offset + done, path);
        done += got;
    }
}

} // namespace

CopyWay copyRange(int from, std::int64_t at, int to, std::int64_t offset, std::int64_t length,
                  const std::filesystem::path& path) {
    // The aligned head can share blocks; a last chunk's unaligned tail never can.
    const std::int64_t head = length - length % cloneAlignment;
    std::int64_t done = 0;
    CopyWay how = CopyWay::written;
    if (head > 0 && cloned(from, at, to, offset, head)) {
        done = head;
        how = CopyWay::cloned;
    }
    if (done < length) {
        const std::int64_t more = copied(from, at + done, to, offset + done, length - done);
        if (more > 0 && how == CopyWay::written)
            how = CopyWay::copied;
        done += more;
    }
    if (done < length)
        written(from, at + done, to, offset + done, length - done, path);
    return how;
}

} // namespace velmora
