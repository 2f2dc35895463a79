#include "tests/tools/velmora-publish/publish.h"

#include "engine/format/names.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

TEST_F(Publish, pruneRemovesOnlyWhatTheLastBuildsDoNotNeedAndADryRunOnlyTells) {
    write(app, game());
    std::vector<std::string> only; // the object each build alone names
    for (int build = 1; build <= 3; ++build) {
        write(app / "Contents/Resources/data", "build " + std::to_string(build));
        ASSERT_EQ(0, this->build(build, {"--quiet"}).status);
        only.push_back(current().files.at(2).chunks.at(0));
    }
    const std::set<std::string> before = listing(channel / objectFolder);
    ASSERT_EQ(5u, before.size());
    EXPECT_EQ((std::set<std::string>{"1.vlm", "2.vlm", "3.vlm"}), listing(channel / "builds"));

    const Ran dry = publish({"prune", channel.string(), "--keep", "2", "--dry-run"});
    ASSERT_EQ(0, dry.status) << dry.errText;
    EXPECT_EQ("would remove builds/1.vlm\nwould remove objects/" + only[0] +
                  "\nwould remove 1 objects (7 bytes) and 1 manifests; kept builds 3 2 and "
                  "current.vlm\n",
              dry.out);
    EXPECT_EQ(before, listing(channel / objectFolder));
    EXPECT_EQ(3u, listing(channel / "builds").size());

    const Ran pruned = publish({"prune", channel.string(), "--keep", "2"});
    ASSERT_EQ(0, pruned.status) << pruned.errText;
    std::set<std::string> left = before;
    left.erase(only[0]);
    EXPECT_EQ(left, listing(channel / objectFolder));
    EXPECT_EQ((std::set<std::string>{"2.vlm", "3.vlm"}), listing(channel / "builds"));
    const Ran verified = publish({"verify", "--key", key.string(), channel.string()});
    EXPECT_EQ(0, verified.status) << verified.errText;

    // A channel published before builds/ existed: only current.vlm's objects are known.
    fs::remove_all(channel / "builds");
    ASSERT_EQ(0, publish({"prune", channel.string(), "--keep", "5"}).status);
    left.erase(only[1]);
    EXPECT_EQ(left, listing(channel / objectFolder));
}

TEST_F(Publish, pruneRemovesNothingWhenItCannotReadEveryManifest) {
    write(app, game());
    ASSERT_EQ(0, build(1, {"--quiet"}).status);
    write(app / "Contents/Resources/data", "2");
    ASSERT_EQ(0, build(2, {"--quiet"}).status);
    const std::set<std::string> objects = listing(channel / objectFolder);
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"a kept manifest that is not one",
         [this] { write(channel / "builds/7.vlm", "not a manifest"); },
         {"--keep", "1"},
         "builds/7.vlm is not a signed manifest"},
        {"a kept manifest that does not decode",
         [this] { write(channel / "builds/7.vlm", "signature\n{\"build\": 7"); },
         {"--keep", "1"},
         "parse error"},
        {"keep 0", [] {}, {"--keep", "0"}, "--keep needs 1 or more"},
        {"no current.vlm",
         [this] { fs::remove(channel / manifestName); },
         {"--keep", "1"},
         "has no current.vlm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string published = slurp(channel / manifestName);
        c.breakIt();
        std::vector<std::string> args = {"prune", channel.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran result = publish(args);
        EXPECT_EQ(1, result.status);
        EXPECT_NE(std::string::npos, result.errText.find(c.says)) << result.errText;
        EXPECT_EQ(objects, listing(channel / objectFolder));
        fs::remove(channel / "builds/7.vlm");
        EXPECT_EQ((std::set<std::string>{"1.vlm", "2.vlm"}), listing(channel / "builds"));
        write(channel / manifestName, published);
    }
}

} // namespace
} // namespace velmora::test
