/*
 * Runs two successive updates from an in-memory channel into a data folder on an XFS volume, then
 * checks what the second one cost. Build 1 lands in slot A and build 2 in slot B, with one chunk
 * of the pack changed between them. The fetch callback logs each requested name, which shows what
 * was downloaded, while a query of the file's extent map shows whether disk blocks are shared
 * between the slots.
 */
#include "engine/base/descriptor.h"
#include "engine/format/digest.h"
#include "engine/format/names.h"
#include "engine/store/data_folder.h"
#include "engine/update/updater.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"
#include "tests/support/volume.h"

#include <gtest/gtest.h>

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Whether every extent of the file's first length bytes is shared with another file.
bool shared(const fs::path& path, std::int64_t length) {
    const Descriptor file = test::openRead(path);
    constexpr std::size_t most = 64;
    // The extent array trails the fiemap header, so one buffer holds the header and room for 64
    // extents.
    std::vector<std::byte> buffer(sizeof(fiemap) + most * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = static_cast<__u64>(length);
    // Flushes the file first, so data still waiting for allocation gets real extents to report.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = most;
    // An empty map counts as not shared; otherwise the loop below would pass without checking
    // anything.
    if (::ioctl(file.get(), FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
        return false;
    for (__u32 i = 0; i < map->fm_mapped_extents; ++i)
        if ((map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) == 0)
            return false;
    return true;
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
    // Captures channel and asked by reference, so both are declared before the updater.
    options.fetch = [&](std::string_view name, std::stop_token) {
        asked.emplace_back(name);
        return Body(channel.at(std::string(name)));
    };
    options.verifier = test::acceptingVerifier(xfs.path());
    const std::shared_ptr<Updater> updater =
        Updater::create(root, signer.publicKey(), std::move(options));

    // Three chunks and a tail; build 2 changes the second chunk only.
    std::string pack = test::pattern(3 * chunkSize + 5000, 7);
    publish(1, pack);
    ASSERT_EQ(updater->update(), root / "A" / DataFolder::bundleName);
    // Flipping one bit keeps the length, so no chunk boundary moves.
    pack[chunkSize + 10] ^= 1;
    publish(2, pack);
    // Forgets build 1's requests, leaving only those of the second update.
    asked.clear();
    ASSERT_EQ(updater->update(), root / "B" / DataFolder::bundleName);

    // The order counts too: manifest first, then the changed chunk, named by the digest of its new
    // bytes.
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
