/*
 * Checks where the data folder's entries lie and how its record at "active" is read. The first
 * test compares computed paths as text and needs nothing on disk. The second plants one kind of
 * entry at "active" in a fresh temporary folder, then asks both installed() and active() about it,
 * since the two may answer differently for the same entry.
 */
#include "engine/store/data_folder.h"

#include "engine/base/bytes.h"
#include "engine/errors/failure.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(DataFolder, namesEveryEntryOfItsLayout) {
    const DataFolder data("/home/ann/.local/share/Velmora/Player");
    struct Case {
        const char* name;
        fs::path path;
        const char* expected;
    };
    // Slot entries come from the object and start at its root; the last two rows come from static
    // functions and are relative to a slot, so they carry neither root nor slot letter.
    const Case cases[] = {
        {"the lock", data.lock(), "/home/ann/.local/share/Velmora/Player/.lock"},
        {"the record", data.record(), "/home/ann/.local/share/Velmora/Player/active"},
        {"a slot", data.slot("A"), "/home/ann/.local/share/Velmora/Player/A"},
        {"its bundle", data.bundle("B"), "/home/ann/.local/share/Velmora/Player/B/Velmora.app"},
        {"its staging file", data.staging("A"),
         "/home/ann/.local/share/Velmora/Player/A/staging.vlm"},
        {"what it set aside", data.previous("B"),
         "/home/ann/.local/share/Velmora/Player/B/previous"},
        {"the bundle set aside", data.previousBundle("A"),
         "/home/ann/.local/share/Velmora/Player/A/previous/Velmora.app"},
        {"the staging file set aside", data.previousStaging("B"),
         "/home/ann/.local/share/Velmora/Player/B/previous/staging.vlm"},
        {"a file of the bundle, from the slot", DataFolder::inBundle("Contents/Info.plist"),
         "Velmora.app/Contents/Info.plist"},
        {"a file set aside, from the slot", DataFolder::inPreviousBundle("Contents/Resources/a"),
         "previous/Velmora.app/Contents/Resources/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as native text, because path equality would let a doubled separator pass.
        EXPECT_EQ(c.expected, c.path.native());
    }
    EXPECT_EQ("B", DataFolder::other("A"));
    EXPECT_EQ("A", DataFolder::other("B"));
}

// installed() counts any entry at "active", as the window shows it; active() reads only a regular
// file, and refuses every other entry rather than take it for nothing installed.
TEST(DataFolder, tellsWhetherAnythingIsInstalledAndReadsOnlyARegularRecord) {
    // What active() does: returns an empty optional, returns a record, or throws Failure.
    enum class Read { nothing, record, refused };
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> plant;
        bool installed;
        Read read;
    };
    const Case cases[] = {
        {"no data folder", [](const fs::path&) {}, false, Read::nothing},
        {"nothing at active", [](const fs::path& root) { fs::create_directories(root); }, false,
         Read::nothing},
        {"a record", [](const fs::path& root) { test::write(root / "active", "Bmanifest"); }, true,
         Read::record},
        {"a link to a record",
         [](const fs::path& root) {
             // The target holds a well-formed record, so following the link would succeed; only a
             // check of the entry itself can refuse it.
             test::write(root / "elsewhere", "Bmanifest");
             fs::create_symlink(root / "elsewhere", root / "active");
         },
         true, Read::refused},
        {"a link that points nowhere",
         [](const fs::path& root) {
             fs::create_directories(root);
             // An existence check that follows links would report nothing here, yet installed()
             // must be true.
             fs::create_symlink(root / "nowhere", root / "active");
         },
         true, Read::refused},
        {"a folder", [](const fs::path& root) { fs::create_directories(root / "active"); }, true,
         Read::refused},
        {"a file without a slot letter",
         [](const fs::path& root) { test::write(root / "active", "Cmanifest"); }, true,
         Read::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        // Not created here, so the first case really has no data folder; the other plants make it
        // themselves.
        const fs::path root = dir / "data";
        c.plant(root);
        const DataFolder data(root);
        EXPECT_EQ(c.installed, data.installed());
        switch (c.read) {
        case Read::nothing:
            EXPECT_FALSE(data.active().has_value());
            break;
        case Read::record: {
            const std::optional<Record> record = data.active();
            ASSERT_TRUE(record.has_value());
            // The first byte is the slot letter and the rest is the data: "Bmanifest" gives "B"
            // and "manifest". "Cmanifest" is refused, though it is a regular file, because C is no
            // slot.
            EXPECT_EQ("B", record->letter);
            EXPECT_EQ("manifest", text(record->data));
            break;
        }
        case Read::refused:
            try {
                (void)data.active();
                // Reached only if active() returned. An empty optional fails here too, so a
                // refused entry cannot pass as nothing installed.
                ADD_FAILURE() << "read as a record";
            } catch (const Failure& failure) {
                EXPECT_EQ(Failure::verification, failure.kind());
            }
            break;
        }
    }
}

} // namespace
} // namespace velmora
