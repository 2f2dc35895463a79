/*
 * Exercises Folder against a real directory tree in which links lead from the working folder to
 * one beside it. The fixture rebuilds both folders through plant(), and outside() takes a picture
 * of the neighbour to compare before and after a call. outcome() turns what a call throws into one
 * integer, so a single loop can check a whole table of calls. Both tests run once for each value
 * in roads, with a Resolving object alive during the pass. The second test puts one Folder through
 * steps that build on each other, then plants the tree again.
 */
#include "engine/store/folder.h"
#include "tests/support/resolving.h"

#include "engine/base/posix.h"
#include "engine/errors/failure.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::Resolving;

// A folder to work beneath whose links point into a folder beside it.
class Beneath : public ::testing::Test {
  protected:
    Beneath() { plant(); }

    // The folder and the one beside it, as they were before anything was done.
    void plant() const {
        // On the first planting neither folder exists, and remove_all takes a missing path as
        // nothing to do.
        fs::remove_all(slot());
        fs::remove_all(dir / "outside");
        test::write(dir / "slot/real/file", "in the slot");
        test::write(dir / "slot/file", "a file");
        test::write(dir / "outside/file", "outside");
        test::write(dir / "outside/folder/kept", "outside");
        // The links come after the files because a link can only be created in a folder that
        // already exists.
        fs::create_directory_symlink(dir / "outside/folder", dir / "slot/linked");
        fs::create_symlink(dir / "outside/file", dir / "slot/real/link");
        // The target is never created: a call that followed this link with O_CREAT would make
        // outside/absent, which then shows up as a new key in outside().
        fs::create_symlink(dir / "outside/absent", dir / "slot/dangling");
    }

    [[nodiscard]] fs::path slot() const { return dir / "slot"; }

    // The outside folder's entries and each file's content.
    [[nodiscard]] std::map<std::string, std::string> outside() const {
        std::map<std::string, std::string> seen = test::metadata(dir / "outside");
        // The iterator does not descend into linked folders, and symlink_status keeps the content
        // of a link's target from being read as the link's own.
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir / "outside"))
            if (fs::is_regular_file(fs::symlink_status(entry.path())))
                seen[entry.path().string()] += " " + test::slurp(entry.path());
        return seen;
    }

    test::TempDir dir;
};

// Below zero, so it cannot be mistaken for an errno, which is positive; outcome() uses -2 for a
// Failure of another kind.
constexpr int refused = -1; // Failure::verification
constexpr bool roads[] = {false, true};

// What call ends with: 0, refused, or the errno of its std::system_error.
int outcome(const std::function<void()>& call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure.kind() == Failure::verification ? refused : -2;
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

// No call resolves anything outside the folder: a link met on the way, the last component
// included, is refused; ".." and absolute paths never leave it; every other error is the
// system's own.
TEST_F(Beneath, nothingIsReachedThroughALinkOrOutsideTheFolder) {
    struct Case {
        const char* name;
        std::function<void(const Folder& slot)> call;
        int expected;
    };
    // The expected values separate being stopped at a link from failing behind it: "linked/inner"
    // does not exist, yet the result is refused and not ENOENT. "real/../.." goes down one level
    // and up two, so its second ".." would leave the folder. The O_TRUNC cases would empty a file
    // outside if the link were followed. remove and replace given a link as the last component
    // expect 0, since they act on the link's own entry, while O_CREAT with O_EXCL finds the name
    // taken.
    const std::vector<Case> cases = {
        {"a real folder", [](const Folder& f) { (void)f.folder("real"); }, 0},
        {"a link where a folder is opened", [](const Folder& f) { (void)f.folder("linked"); },
         refused},
        {"a link on the way to a folder", [](const Folder& f) { (void)f.folder("linked/inner"); },
         refused},
        {"a file where a folder is opened", [](const Folder& f) { (void)f.folder("file"); },
         ENOTDIR},
        {"no folder", [](const Folder& f) { (void)f.folder("missing"); }, ENOENT},
        {"a way up", [](const Folder& f) { (void)f.folder("real/../.."); }, EXDEV},
        {"an absolute path", [this](const Folder& f) { (void)f.folder(dir / "outside"); }, EXDEV},
        {"folders made", [](const Folder& f) { (void)f.make("new/deeper"); }, 0},
        {"a folder made through a link", [](const Folder& f) { (void)f.make("linked/new"); },
         refused},
        {"a folder made at a link to nothing", [](const Folder& f) { (void)f.make("dangling"); },
         refused},
        {"a folder made in a file", [](const Folder& f) { (void)f.make("file/new"); }, ENOTDIR},
        {"a folder made where a file is", [](const Folder& f) { (void)f.make("file"); }, ENOTDIR},
        {"a file opened", [](const Folder& f) { (void)f.file("real/file", O_WRONLY); }, 0},
        {"a link where a file is opened",
         [](const Folder& f) { (void)f.file("real/link", O_WRONLY | O_TRUNC); }, refused},
        {"a file opened through a link",
         [](const Folder& f) { (void)f.file("linked/kept", O_WRONLY | O_TRUNC); }, refused},
        {"a file created at a link to nothing",
         [](const Folder& f) { (void)f.file("dangling", O_WRONLY | O_CREAT, 0644); }, refused},
        {"a new file at a link to nothing",
         [](const Folder& f) { (void)f.file("dangling", O_WRONLY | O_CREAT | O_EXCL, 0644); },
         EEXIST},
        {"an entry through a link", [](const Folder& f) { (void)f.entry("linked/kept"); }, refused},
        {"a link removed", [](const Folder& f) { f.remove("linked"); }, 0},
        {"a folder with a link in it removed", [](const Folder& f) { f.remove("real"); }, 0},
        {"a file removed through a link", [](const Folder& f) { f.remove("linked/kept"); },
         refused},
        {"nothing to remove", [](const Folder& f) { f.remove("missing/file"); }, 0},
        {"a rename into a link", [](const Folder& f) { f.rename("real/file", f, "linked/file"); },
         refused},
        {"a rename of what is behind a link",
         [](const Folder& f) { f.rename("linked/kept", f, "kept"); }, refused},
        {"a rename", [](const Folder& f) { f.rename("real/file", f, "moved"); }, 0},
        {"a file replaced through a link",
         [](const Folder& f) { f.replace("linked/record", bytes("x")); }, refused},
        {"a file replaced at a link", [](const Folder& f) { f.replace("real/link", bytes("x")); },
         0},
    };
    for (const bool walk : roads) {
        SCOPED_TRACE(walk ? "the walk" : "openat2");
        // Named so that it lives until the pass ends; an unnamed temporary would be destroyed
        // before the first case.
        const Resolving resolving(walk);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Cases change the tree, so each starts from a new one: removing "real" would
            // otherwise leave the later rename without real/file.
            plant();
            const auto before = outside();
            // Opened after planting, because plant() deletes the slot and a Folder opened earlier
            // would still hold the deleted one.
            const Folder folder(slot());
            EXPECT_EQ(outcome([&] { c.call(folder); }), c.expected);
            // Compared after successful calls too: removing "real", which contains a link, must
            // leave the link's target as it was.
            EXPECT_EQ(outside(), before);
        }
    }
}

TEST_F(Beneath, makesRemovesAndReplacesWhatIsBeneathIt) {
    for (const bool walk : roads) {
        SCOPED_TRACE(walk ? "the walk" : "openat2");
        const Resolving resolving(walk);
        const Folder folder(slot());
        // Each new folder is private whatever the umask; one already there is kept as it is.
        fs::create_directories(slot() / "shared");
        // Set in a step of its own because the umask can take bits from the mode a new folder
        // gets. 0755 also differs from the 0700 expected of the folders made below it.
        fs::permissions(slot() / "shared", static_cast<fs::perms>(0755));
        const Folder made = folder.make("shared/new/deeper");
        EXPECT_EQ(made.path(), slot() / "shared/new/deeper");
        EXPECT_EQ(test::mode(slot() / "shared"), 0755U);
        EXPECT_EQ(test::mode(slot() / "shared/new"), 0700U);
        EXPECT_EQ(test::mode(slot() / "shared/new/deeper"), 0700U);
        // An empty relative path stands for the folder itself.
        EXPECT_EQ(made.make({}).path(), made.path());

        // A link is listed as itself and never entered.
        std::map<std::string, fs::file_type> listed;
        folder.walk([&](std::string_view relative, fs::file_type type) {
            listed.emplace(relative, type);
            return true;
        });
        EXPECT_EQ(listed.at("linked"), fs::file_type::symlink);
        EXPECT_EQ(listed.at("real/link"), fs::file_type::symlink);
        EXPECT_EQ(listed.at("real/file"), fs::file_type::regular);
        EXPECT_EQ(listed.at("shared/new/deeper"), fs::file_type::directory);
        EXPECT_FALSE(listed.contains("linked/kept"));

        // A replaced link is a file of its own, and no temporary file stays.
        folder.replace("real/link", bytes("replaced"));
        // slurp alone would give the same text had the write gone through the link; the checks
        // that the entry is no link and that outside/file is unchanged rule that out.
        EXPECT_EQ(test::slurp(slot() / "real/link"), "replaced");
        EXPECT_FALSE(fs::is_symlink(slot() / "real/link"));
        EXPECT_FALSE(fs::exists(slot() / "real/.link.tmp"));
        EXPECT_EQ(test::slurp(dir / "outside/file"), "outside");

        // An ASSERT, since the next line dereferences the result.
        ASSERT_TRUE(folder.entry("real/file"));
        EXPECT_TRUE(S_ISREG(folder.entry("real/file")->st_mode));
        // The target is missing, so there is a result here only because the link itself is
        // examined.
        EXPECT_TRUE(S_ISLNK(folder.entry("dangling")->st_mode));
        // A missing parent folder gives an empty result and no exception.
        EXPECT_FALSE(folder.entry("missing/file"));

        folder.remove("real");
        folder.remove("linked");
        // symlink_status does not follow links, so a link left behind would still count as
        // existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(slot() / "real")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(slot() / "linked")));
        EXPECT_EQ(test::slurp(dir / "outside/folder/kept"), "outside");

        // The folder is the one opened, whatever its path names since.
        fs::rename(slot(), dir / "elsewhere");
        fs::create_directory_symlink(dir / "outside", slot());
        EXPECT_TRUE(folder.entry("file"));
        // Both folders hold an entry called "file", so it is file.new, created through the Folder
        // opened earlier, that shows which of the two it works in.
        EXPECT_FALSE(fs::exists(dir / "outside/file.new"));
        (void)folder.file("file.new", O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_TRUE(fs::exists(dir / "elsewhere/file.new"));
        EXPECT_FALSE(fs::exists(dir / "outside/file.new"));
        // A new Folder on the same path meets the link now standing there and is refused.
        EXPECT_EQ(outcome([&] { (void)Folder(slot()); }), refused);
        // Removes only the link. "elsewhere" has to go as well, since plant() does not touch it
        // and the next pass could not rename the slot onto a folder with entries.
        fs::remove(slot());
        fs::remove_all(dir / "elsewhere");
        plant();
    }
}

} // namespace
} // namespace velmora
