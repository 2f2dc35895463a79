/*
 * Checks isRegular and makeFolder on real entries, each test in a temporary folder of its own.
 * Links are judged as links and not by their targets, and a folder that already exists keeps its
 * mode.
 */
#include "engine/store/folders.h"

#include "engine/errors/failure.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <system_error>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(Store, isRegularIsTrueOnlyForTheFileItself) {
    test::TempDir dir;
    test::write(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "folder");
    ::mkfifo((dir / "pipe").c_str(), 0600);
    EXPECT_TRUE(isRegular(dir / "file"));
    EXPECT_FALSE(isRegular(dir / "link"));
    EXPECT_FALSE(isRegular(dir / "folder"));
    EXPECT_FALSE(isRegular(dir / "pipe"));
    EXPECT_FALSE(isRegular(dir / "missing"));
}

TEST(Store, makeFolderMakesPrivateFoldersWithParents) {
    test::TempDir dir;
    // With a umask of 0 nothing is masked off, so the 0700 below must come from makeFolder itself.
    const ::mode_t old = ::umask(0);
    makeFolder(dir / "a/b/c");
    ::umask(old);
    EXPECT_EQ(0700u, test::mode(dir / "a"));
    EXPECT_EQ(0700u, test::mode(dir / "a/b/c"));

    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms(0755));
    makeFolder(dir / "open");
    EXPECT_EQ(0755u, test::mode(dir / "open")) << "an existing folder is left as it is";
}

TEST(Store, makeFolderRefusesWhatIsNotARealFolder) {
    test::TempDir dir;
    fs::create_directory(dir / "target");
    fs::create_symlink(dir / "target", dir / "link");
    // The inner catch checks the kind, then rethrows so that EXPECT_THROW still sees the Failure.
    EXPECT_THROW(
        try { makeFolder(dir / "link"); } catch (const Failure& f) {
            EXPECT_EQ(Failure::verification, f.kind());
            throw;
        },
        Failure);
    test::write(dir / "file", "x");
    // A plain file in the way is a system error, not a verification Failure.
    EXPECT_THROW(makeFolder(dir / "file"), std::system_error);
    EXPECT_THROW(makeFolder(dir / "file/below"), std::system_error);
}

} // namespace
} // namespace velmora
