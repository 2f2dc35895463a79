#include "engine/base/copy.h"
#include "engine/base/descriptor.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/format/digest.h"
#include "engine/format/names.h"
#include "engine/store/data_folder.h"
#include "engine/store/folder.h"
#include "engine/store/writer.h"
#include "engine/update/updater.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"
#include "tests/support/volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

Descriptor openRead(const fs::path& path) {
    return Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

Descriptor openWrite(const fs::path& path) {
    return Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

// Whether every extent of the file's first length bytes is shared with another file.
bool shared(const fs::path& path, std::int64_t length) {
    const Descriptor file = openRead(path);
    constexpr std::size_t most = 64;
    std::vector<std::byte> buffer(sizeof(fiemap) + most * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = static_cast<__u64>(length);
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = most;
    if (::ioctl(file.get(), FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
        return false;
    for (__u32 i = 0; i < map->fm_mapped_extents; ++i)
        if ((map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) == 0)
            return false;
    return true;
}

TEST(Copy, putsTheRangeAtTheSameOffsetWhateverTheFileSystemAllows) {
    // On the temporary folder's file system (ext4 here: no clone) and, as root, on XFS, whose
    // aligned head is cloned and whose unaligned tail is copied.
    const test::Volume xfs(test::Volume::xfs, "512M");
    const test::TempDir plain;
    std::vector<fs::path> places{plain.path()};
    if (xfs.mounted())
        places.push_back(xfs.path());
    const std::string source = test::pattern(3 * 65536 + 100, 5);
    for (const fs::path& place : places) {
        SCOPED_TRACE(place.string());
        test::write(place / "source", source);
        test::write(place / "target", test::pattern(65536, 6));
        {
            const Descriptor from = openRead(place / "source");
            const Descriptor to = openWrite(place / "target");
            // From the second 64 KiB to the end: aligned start, unaligned tail.
            const CopyWay how =
                copyRange(from.get(), 65536, to.get(), 65536, 2 * 65536 + 100, place / "target");
            if (place == xfs.path()) {
                EXPECT_EQ(how, CopyWay::cloned);
            }
        }
        const std::string target = test::slurp(place / "target");
        EXPECT_EQ(target.substr(0, 65536), test::pattern(65536, 6));
        EXPECT_EQ(target.substr(65536), source.substr(65536));
        {
            // To another place: the source's first 64 KiB and 100 bytes, after the target's end.
            const Descriptor from = openRead(place / "source");
            const Descriptor to = openWrite(place / "target");
            const CopyWay how =
                copyRange(from.get(), 0, to.get(), 4 * 65536, 65536 + 100, place / "target");
            if (place == xfs.path()) {
                EXPECT_EQ(how, CopyWay::cloned);
            }
        }
        const std::string moved = test::slurp(place / "target");
        EXPECT_EQ(moved.substr(4 * 65536), source.substr(0, 65536 + 100));

        // A source that ends before the range is an error, not a short copy.
        const Descriptor from = openRead(place / "source");
        const Descriptor to = openWrite(place / "target");
        EXPECT_THROW(copyRange(from.get(), 65536, to.get(), 65536, 4 * 65536, place / "target"),
                     std::system_error);
    }
}

TEST(Writer, aFailedWriteStopsTheJobsAfterItAndIsThrown) {
    test::TempDir dir;
    test::write(dir / "readonly", "x");
    test::write(dir / "later", "");
    auto readonly = std::make_shared<Target>();
    readonly->out = openRead(dir / "readonly"); // writes to it fail with EBADF
    readonly->path = dir / "readonly";
    auto later = std::make_shared<Target>();
    later->out = openWrite(dir / "later");
    later->path = dir / "later";

    Writer writer(2 * chunkSize, dir.path());
    writer.write(readonly, 0, Bytes(10, std::byte{1}));
    try {
        writer.write(later, 0, Bytes(10, std::byte{2}));
        (void)writer.finish();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EBADF);
        EXPECT_NE(std::string(error.what()).find("readonly"), std::string::npos);
    }
    EXPECT_EQ(test::slurp(dir / "later"), "");
}

TEST(Writer, finishesWhatItWasGivenBeforeItGoes) {
    // A run that stops (an error of its own, a cancellation) has already reported the chunks it
    // handed over: they must reach their files, so the next run finds them in place.
    test::TempDir dir;
    auto target = std::make_shared<Target>();
    target->out = openWrite(dir / "file");
    target->path = dir / "file";
    {
        Writer writer(2 * chunkSize, dir.path());
        writer.write(target, 0, Bytes(100, std::byte{'a'}));
        writer.write(target, 100, Bytes(100, std::byte{'b'}));
        writer.close(target, 150, true);
    }
    EXPECT_EQ(test::slurp(dir / "file"), std::string(100, 'a') + std::string(50, 'b'));
    EXPECT_EQ(fs::status(dir / "file").permissions() & fs::perms::all,
              static_cast<fs::perms>(0755));
}

TEST(Flushes, throwsTheFirstFailureAndEndsAtAStop) {
    // The flushes run while the slot is validated: whatever fails among them must still reach
    // the one who waits, or "active" could name a slot that is not on the disk.
    test::TempDir dir;
    test::write(dir / "slot/kept", "x");
    fs::create_directory_symlink(dir / "slot", dir / "slot/link");
    const auto flushes = [&](std::vector<std::string> files, std::vector<std::string> folders,
                             std::stop_token stop = {}) {
        return std::make_unique<Flushes>(Folder(dir / "slot"), std::move(files), std::move(folders),
                                         dir.path(), std::move(stop));
    };
    try {
        flushes({"kept", "gone", "kept"}, {""})->wait();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("gone"), std::string::npos);
    }
    EXPECT_THROW(flushes({"kept"}, {"no folder"})->wait(), std::system_error);
    // Opened again beneath the slot's folder, never through a link.
    EXPECT_EQ(test::failureOf([&] { flushes({"link/kept"}, {})->wait(); }), Failure::verification);
    EXPECT_EQ(test::failureOf([&] { flushes({"kept"}, {"link"})->wait(); }), Failure::verification);
    EXPECT_NO_THROW(flushes({"kept"}, {""})->wait());
    // Stopped: what was not flushed is not claimed to be.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(flushes({"kept"}, {""}, stop.get_token())->wait(), Cancelled);
}

TEST(Assembly, sharesTheUnchangedChunksWithTheActiveSlotOnXfs) {
    const test::Volume xfs(test::Volume::xfs, "512M");
    if (!xfs.mounted())
        GTEST_SKIP() << "no XFS with reflinks to assemble on: " << xfs.reason();
    const test::Signer signer;
    test::Objects channel;
    std::vector<std::string> asked;
    const auto publish = [&](std::int64_t build, const std::string& pack) {
        test::publish(channel, signer, build, test::game({{"Contents/Resources/pack", pack}}));
    };
    const fs::path root = xfs.path() / "data";
    Updater::Options options;
    options.fetch = [&](std::string_view name, std::stop_token) {
        asked.emplace_back(name);
        return channel.at(std::string(name));
    };
    options.verifier = test::acceptingVerifier(xfs.path());
    const std::shared_ptr<Updater> updater =
        Updater::create(root, signer.publicKey(), std::move(options));

    // Three chunks and a tail; build 2 changes the second chunk only.
    std::string pack = test::pattern(3 * chunkSize + 5000, 7);
    publish(1, pack);
    ASSERT_EQ(updater->update(), root / "A" / DataFolder::bundleName);
    pack[chunkSize + 10] ^= 1;
    publish(2, pack);
    asked.clear();
    ASSERT_EQ(updater->update(), root / "B" / DataFolder::bundleName);

    EXPECT_EQ(asked,
              (std::vector<std::string>{std::string(manifestName),
                                        objectName(digest(bytes(std::string_view(pack).substr(
                                            chunkSize, static_cast<std::size_t>(chunkSize)))))}));
    const fs::path fresh = root / "B" / DataFolder::bundleName / "Contents/Resources/pack";
    EXPECT_EQ(test::slurp(fresh), pack);
    // The first chunk was cloned, not written: the two slots share its blocks.
    EXPECT_TRUE(shared(fresh, chunkSize));
}

} // namespace
} // namespace velmora
