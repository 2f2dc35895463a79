/*
 * Checks the digest format, the tests for regular files, the making of folders and the reading of
 * proven ranges, all on real files. Each test that touches the disk builds its own temporary
 * folder, so their order does not matter. The digests computed in the last test are what read is
 * asked to match.
 */
#include "engine/errors/failure.h"
#include "engine/format/digest.h"
#include "engine/store/folders.h"
#include "engine/store/proofs.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <system_error>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The expected texts are fixed, so a change of algorithm or of letter case fails here; empty input
// has a digest like any other.
TEST(Store, digestIsLowercaseSha256) {
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", digest({}));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              digest(bytes("abc")));
}

TEST(Store, isRegularIsTrueOnlyForTheFileItself) {
    test::TempDir dir;
    test::write(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "folder");
    ::mkfifo((dir / "pipe").c_str(), 0600);
    // The link points to a regular file and is still refused, so the entry itself is what counts.
    EXPECT_TRUE(isRegular(dir / "file"));
    EXPECT_FALSE(isRegular(dir / "link"));
    EXPECT_FALSE(isRegular(dir / "folder"));
    EXPECT_FALSE(isRegular(dir / "pipe"));
    EXPECT_FALSE(isRegular(dir / "missing"));
}

TEST(Store, makeFolderMakesPrivateFoldersWithParents) {
    test::TempDir dir;
    // The umask belongs to the whole process, so the old value is kept and put back once the
    // folders are made.
    const ::mode_t old = ::umask(0);
    makeFolder(dir / "a/b/c");
    ::umask(old);
    EXPECT_EQ(0700u, test::mode(dir / "a"));
    EXPECT_EQ(0700u, test::mode(dir / "a/b/c"));

    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms(0755));
    makeFolder(dir / "open");
    // 0755 is not the mode makeFolder gives new folders, so a reset to 0700 would show.
    EXPECT_EQ(0755u, test::mode(dir / "open")) << "an existing folder is left as it is";
}

TEST(Store, makeFolderRefusesWhatIsNotARealFolder) {
    test::TempDir dir;
    fs::create_directory(dir / "target");
    fs::create_symlink(dir / "target", dir / "link");
    // EXPECT_THROW checks only the type; the catch inside adds the check of the kind and rethrows.
    EXPECT_THROW(
        try { makeFolder(dir / "link"); } catch (const Failure& f) {
            EXPECT_EQ(Failure::verification, f.kind());
            throw;
        },
        Failure);
    test::write(dir / "file", "x");
    EXPECT_THROW(makeFolder(dir / "file"), std::system_error);
    // Here the file is a parent in the path, not its last component.
    EXPECT_THROW(makeFolder(dir / "file/below"), std::system_error);
}

TEST(Store, readGivesOnlyCompleteMatchingRanges) {
    test::TempDir dir;
    const std::string content = test::pattern(chunkSize + 5);
    test::write(dir / "file", content);
    const std::string first = digest(bytes(content.substr(0, chunkSize)));
    const std::string tail = digest(bytes(content.substr(chunkSize)));
    const std::string longerTail = digest(bytes(content.substr(chunkSize) + '\0'));

    // An ASSERT, because the next check dereferences the result of the same read.
    ASSERT_TRUE(read(dir / "file", 0, chunkSize, first));
    EXPECT_EQ(bytes(content.substr(0, chunkSize)).size(),
              read(dir / "file", 0, chunkSize, first)->size());
    const std::optional<Bytes> last = read(dir / "file", chunkSize, 5, tail);
    ASSERT_TRUE(last);
    EXPECT_EQ(content.substr(chunkSize), std::string(text(*last)));

    fs::create_symlink(dir / "file", dir / "link");
    struct Case {
        const char* name;
        fs::path path;
        std::int64_t offset, count;
        std::string expected;
    };
    std::string upper = first;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    // Each row spoils one thing about a good request, such as the length, the letter case, the
    // digest or the path. The link row has the right range and digest and fails only for being a
    // link.
    const Case refused[] = {
        {"one byte past the end", dir / "file", chunkSize, 6, longerTail},
        {"uppercase digest", dir / "file", 0, chunkSize, upper},
        {"another digest", dir / "file", 0, chunkSize, tail},
        {"link to the same file", dir / "link", 0, chunkSize, first},
        {"missing", dir / "missing", 0, 1, tail},
        {"folder", dir.path(), 0, 1, tail},
        {"offset past the end", dir / "file", 2 * chunkSize, 1, tail},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read(c.path, c.offset, c.count, c.expected));
    }
}
} // namespace
} // namespace velmora
