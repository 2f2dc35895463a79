/*
 * Mounts a tmpfs, an XFS image or a read-only view of a folder at mount_, a folder inside dir_.
 * Each constructor returns early with reason_ set when a step fails, and sets mounted_ last, so
 * the destructor unmounts only what was fully set up. Its body runs before dir_ is destroyed, so
 * the volume is detached before the temporary folder is removed.
 */
#include "tests/support/volume.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

namespace velmora::test {

namespace fs = std::filesystem;

Volume::Volume(Kind kind, std::string_view size) {
    if (::geteuid() != 0) {
        reason_ = "needs root to mount a volume";
        return;
    }
    fs::create_directory(mount_);
    if (kind == tmpfs) {
        const std::string options = "size=" + std::string(size);
        if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        return;
    }
    const std::optional<std::string> mkfs = onPath("mkfs.xfs");
    if (!mkfs) {
        reason_ = "mkfs.xfs is not installed (apt-get install xfsprogs)";
        return;
    }
    // The image lies beside mount_, not in it, where the mount would hide it.
    const fs::path image = dir_ / "xfs.img";
    try {
        const Ran made = spawn(
            {onPath("truncate").value_or("truncate"), "-s", std::string(size), image.string()});
        // When truncate fails, its result is passed on in place of mkfs's, so the one check below
        // reports either failure with the right text.
        const Ran formatted =
            made.status == 0 ? spawn({*mkfs, "-q", "-m", "reflink=1", image.string()}) : made;
        if (formatted.status != 0) {
            reason_ = "making the XFS image failed: " + formatted.errText;
            return;
        }
        // The mount command is used here rather than the system call because "-o loop" also finds
        // and attaches a loop device, which is released again at the unmount.
        const Ran mount = spawn(
            {onPath("mount").value_or("mount"), "-o", "loop", image.string(), mount_.string()});
        if (mount.status != 0) {
            reason_ = "cannot mount a loop device here: " + mount.errText;
            return;
        }
    } catch (const std::system_error& error) {
        // Covers a program that could not be started at all, as opposed to one that ran and
        // failed.
        reason_ = error.what();
        return;
    }
    mounted_ = true;
    // dir_ removes the image with everything else, once the volume is gone.
}

Volume::Volume(const fs::path& folder) {
    if (::geteuid() != 0) {
        reason_ = "needs root to mount a volume";
        return;
    }
    fs::create_directory(mount_);
    if (::mount(folder.c_str(), mount_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        reason_ = std::string("cannot bind a folder here: ") + std::strerror(errno);
        return;
    }
    // A bind mount takes the flags of its source; it is made read-only by remounting it.
    if (::mount(nullptr, mount_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        // The text is taken before umount2, which could overwrite errno. The first mount did
        // succeed, so it must be undone here: mounted_ is still false and the destructor would
        // leave it.
        reason_ = std::string("cannot make a bind mount read-only here: ") + std::strerror(errno);
        ::umount2(mount_.c_str(), MNT_DETACH);
        return;
    }
    mounted_ = true;
}

Volume::~Volume() {
    // Lazily when still busy: the folder under it must go with the object in any case.
    if (mounted_ && ::umount2(mount_.c_str(), 0) != 0)
        ::umount2(mount_.c_str(), MNT_DETACH);
}

void Volume::fill() const {
    const int fd = ::open((mount_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'f');
    // A short write is not the end: with 1024 bytes left, a write may return 1024, and the next
    // one fails with the error checked below.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // errno is read before close, which could change it. The file stays, so the volume remains
    // full after the call.
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
}

} // namespace velmora::test
