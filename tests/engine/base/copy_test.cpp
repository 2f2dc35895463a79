#include "engine/base/copy.h"
#include "engine/base/descriptor.h"
#include "tests/support/files.h"
#include "tests/support/volume.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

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
            const Descriptor from = test::openRead(place / "source");
            const Descriptor to = test::openWrite(place / "target");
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
            const Descriptor from = test::openRead(place / "source");
            const Descriptor to = test::openWrite(place / "target");
            const CopyWay how =
                copyRange(from.get(), 0, to.get(), 4 * 65536, 65536 + 100, place / "target");
            if (place == xfs.path()) {
                EXPECT_EQ(how, CopyWay::cloned);
            }
        }
        const std::string moved = test::slurp(place / "target");
        EXPECT_EQ(moved.substr(4 * 65536), source.substr(0, 65536 + 100));

        // A source that ends before the range is an error, not a short copy.
        const Descriptor from = test::openRead(place / "source");
        const Descriptor to = test::openWrite(place / "target");
        EXPECT_THROW(copyRange(from.get(), 65536, to.get(), 65536, 4 * 65536, place / "target"),
                     std::system_error);
    }
}

} // namespace
} // namespace velmora
