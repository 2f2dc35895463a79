#include "engine/update/internal/slot.h"

#include "engine/format/crypto.h"
#include "engine/format/digest.h"
#include "engine/format/manifest.h"
#include "engine/store/data_folder.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string resource(const std::string& name) {
    return "Contents/Resources/" + name;
}

// Every regular file below folder, by its path relative to it, with the digest of its content
// (readable where a test fails, as the content is not).
std::map<std::string, std::string> files(const fs::path& folder) {
    std::map<std::string, std::string> found;
    if (!fs::exists(folder))
        return found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && !entry.is_symlink())
            found[fs::relative(entry.path(), folder).string()] =
                digest(bytes(test::slurp(entry.path())));
    return found;
}

// What prepare() does with what a run of another build left in the slot: each file at a path the
// published build also has stays where it is; each other file that holds a chunk the published
// build uses goes aside, to previous/; everything else goes, as does all of it when the staging
// file is not a build signed with the key, and nothing moves when the staging file is the
// published build itself (a run of it stopped there).
TEST(Prepare, sortsWhatAnEarlierRunLeftIntoWhatStaysWhatGoesAsideAndWhatGoes) {
    const std::string shared = test::pattern(4096, 1); // a chunk both builds use
    const std::string kept = test::pattern(4096, 2);   // the old content of a path both have
    const std::string gone = test::pattern(4096, 3);   // a chunk only the old build uses
    const std::vector<test::File> old = test::game({{resource("moved.dat"), shared},
                                                    {resource("same.dat"), kept},
                                                    {resource("unused.dat"), gone}});
    const std::vector<test::File> published =
        test::game({{resource("new.dat"), shared}, {resource("same.dat"), test::pattern(4096, 4)}});
    const test::Signer signer;
    const test::Signer stranger;
    const PublicKey key(signer.publicKey());
    const Bytes oldBytes = signer.sign(test::body(1, test::entries(old)).dump());
    const Bytes newBytes = signer.sign(test::body(2, test::entries(published)).dump());
    const Manifest manifest = Manifest::parse(newBytes, key);

    const auto sum = [](std::string_view content) { return digest(bytes(content)); };
    const std::string stagingFile = DataFolder::stagingName;
    const std::string app = std::string(DataFolder::bundleName) + "/";
    const std::string asideFolder = std::string(DataFolder::previousName) + "/";
    const std::string aside = asideFolder + app;
    struct Case {
        const char* name;
        std::optional<Bytes> staging; // what the earlier run left as its staging file
        std::map<std::string, std::string> after;
        bool previous; // the result names previous/ and its manifest
    };
    const Case cases[] = {
        {"another build",
         oldBytes,
         {{stagingFile, sum(text(newBytes))},
          {app + "Contents/Info.plist", sum(test::infoPlist)},
          {app + "Contents/MacOS/Velmora", sum(test::gameProgram)},
          {app + resource("same.dat"), sum(kept)},
          {aside + resource("moved.dat"), sum(shared)},
          {asideFolder + stagingFile, sum(text(oldBytes))}},
         true},
        {"a staging file signed with another key",
         stranger.sign(test::body(1, test::entries(old)).dump()),
         {{stagingFile, sum(text(newBytes))}},
         false},
        {"no staging file", std::nullopt, {{stagingFile, sum(text(newBytes))}}, false},
        {"this very build, stopped",
         newBytes,
         {{stagingFile, sum(text(newBytes))},
          {app + "Contents/Info.plist", sum(test::infoPlist)},
          {app + "Contents/MacOS/Velmora", sum(test::gameProgram)},
          {app + resource("moved.dat"), sum(shared)},
          {app + resource("same.dat"), sum(kept)},
          {app + resource("unused.dat"), sum(gone)}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir root;
        test::write(root / "A" / DataFolder::bundleName, old);
        if (c.staging)
            test::write(root / "A" / DataFolder::stagingName, std::string(text(*c.staging)));
        const Slot slot = prepare(root.path(), std::nullopt, newBytes, manifest, key);
        EXPECT_EQ(slot.letter, "A");
        EXPECT_EQ(files(root / "A"), c.after);
        EXPECT_EQ(slot.previousManifest.has_value(), c.previous);
        if (c.previous) {
            EXPECT_EQ(slot.previousBundle,
                      root / "A" / DataFolder::previousName / DataFolder::bundleName);
            EXPECT_EQ(slot.previousManifest->build, 1);
        }
    }
}

} // namespace
} // namespace velmora
