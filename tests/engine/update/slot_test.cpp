// A data folder someone else has touched: links planted in the slot an update writes into, and
// entries that are no part of a build.
#include "tests/engine/update/windowed.h"

#include "engine/errors/failure.h"
#include "engine/format/digest.h"
#include "engine/format/names.h"
#include "engine/store/data_folder.h"
#include "engine/store/folder.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/resolving.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::Resolving;

// A way to run an update: how each Folder reaches its entries, and the window or one at a time.
struct Road {
    const char* name;
    bool walk;
    bool windowed;
};
constexpr Road roads[] = {
    {"openat2, one at a time", false, false},
    {"openat2, the window", false, true},
    {"the walk, one at a time", true, false},
    {"the walk, the window", true, true},
};

// How the slot an update goes into came to hold what it holds.
enum class State {
    resumed, // a run of this build stopped there
    another, // a run of another build stopped there, after writing its files
    repair,  // as resumed, beside an installation of this build that is damaged
};

class Tampered : public test::WindowedUpdate {
  protected:
    Tampered() {
        test::write(outside() / "victim", "not the launcher's to change\n");
        test::write(outside() / "dir/data.pak", "nor this\n");
        test::write(outside() / "dir/keep.txt", "nor this\n");
        test::write(outside() / "bundle/Contents/Resources/data.pak", "nor this\n");
    }

    // A folder beside the data folder, not in it.
    [[nodiscard]] fs::path outside() const { return elsewhere_ / "outside"; }

    // Every entry below the outside folder with its kind, permissions, size and time, and each
    // file's digest: equal answers mean nothing there was written, made or removed.
    [[nodiscard]] std::map<std::string, std::string> untouched() const {
        std::map<std::string, std::string> seen = test::metadata(outside());
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(outside()))
            if (fs::is_regular_file(fs::symlink_status(entry.path())))
                seen[entry.path().string()] += " " + digest(bytes(test::slurp(entry.path())));
        return seen;
    }

    // A fresh data folder whose updates take road, with build 1 (before) and build 2 (files)
    // published, and the slot that build 2 goes into left in state. Returns that slot's letter.
    char leave(const Road& road, State state) {
        empty();
        channel.clear();
        if (road.windowed)
            open(3, false);
        else
            use({});
        first = publish(1, before);
        manifest = publish(2, files);
        char letter = 'A';
        if (state == State::repair) {
            EXPECT_EQ(updater().update(), root() / "A" / DataFolder::bundleName);
            std::ofstream(root() / "A" / DataFolder::bundleName / files[2].path) << "damaged";
            letter = 'B';
        }
        const fs::path slot = folder(letter);
        if (state == State::another) {
            test::write(slot / DataFolder::stagingName, text(first));
            for (const test::File& file : before)
                test::write(slot / DataFolder::bundleName / file.path, file.content,
                            file.executable);
        } else {
            test::write(slot / DataFolder::stagingName, text(manifest));
        }
        // With the window, every body arrives before the run goes past the executable, so that
        // those it does not take are there to be kept if it fails after.
        taking = [this](std::string_view name) {
            const std::string program = objectName(digest(bytes(files[1].content)));
            if (name != program)
                return;
            const std::vector<std::string>& told = announced.back();
            settle(static_cast<std::size_t>(std::find(told.begin(), told.end(), program) -
                                            told.begin()));
        };
        forget();
        return letter;
    }

    [[nodiscard]] fs::path folder(char letter) const { return root() / std::string(1, letter); }

    // How an update ends: "installed", or what its error says (a Failure's kind).
    std::string ending() {
        std::string ended = "installed";
        try {
            (void)updater().update();
        } catch (const std::exception& error) {
            ended = error.what();
        }
        taking = {};
        return ended;
    }

    // Build 2 stands whole in the slot, which holds nothing else but its staging file, and is
    // active.
    void installed(char letter) const {
        EXPECT_EQ(record(), recordOf(letter, manifest));
        for (const test::File& file : files)
            EXPECT_TRUE(test::slurp(folder(letter) / DataFolder::bundleName / file.path) ==
                        file.content)
                << file.path;
        std::set<std::string> top;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder(letter)))
            top.insert(entry.path().filename().string());
        EXPECT_EQ(top, (std::set<std::string>{DataFolder::bundleName, DataFolder::stagingName}));
    }

    // Build 1, whose files a run may have left, and build 2: old.pak's bytes stand at another
    // path in build 2, so that a run of build 2 over build 1 sets them aside.
    const std::string old = test::pattern(3000, 31);
    const std::vector<test::File> before = test::game({
        {"Contents/Resources/data.pak", test::pattern(5000, 32)},
        {"Contents/Resources/old.pak", old},
    });
    const std::vector<test::File> files = test::game({
        {"Contents/Resources/data.pak", test::pattern(5000, 33)},
        {"Contents/Resources/tools/helper", test::pattern(2000, 34), true},
        {"Contents/Resources/moved.pak", old},
    });
    Bytes first;    // build 1's signed manifest
    Bytes manifest; // build 2's

  private:
    test::TempDir elsewhere_;
};

// Whatever links stand in the slot, nothing the run writes, makes, truncates, renames or removes
// lands outside the data folder, on any road, and whether or not the run is refused: it either
// refuses the slot or assembles the build in it. With the window, the bodies it received whole
// and a refused run did not take are still put in place: never through a link.
TEST_F(Tampered, nothingAnUpdateWritesLandsOutsideTheDataFolder) {
    struct Obstacle {
        const char* name;
        std::string at; // relative to the slot's folder
        std::string target;
        bool refused; // by a run that finds the slot as an earlier run of this build left it
    };
    const Obstacle obstacles[] = {
        {"a link where a folder belongs", "Velmora.app/Contents/Resources", "dir", true},
        {"a link where a file belongs", "Velmora.app/Contents/Resources/data.pak", "victim", true},
        {"a link to a folder that is absent", "Velmora.app/Contents/Resources", "absent", true},
        {"the bundle folder a link", "Velmora.app", "bundle", true},
        {"a link in the set-aside folder", "previous/Velmora.app/Contents/Resources", "dir", false},
    };
    struct Step {
        const char* name;
        State state;
    };
    const Step steps[] = {
        {"a run of this build stopped in the slot", State::resumed},
        {"another build begun in the slot", State::another},
        {"a repair into the slot beside a damaged installation", State::repair},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const Resolving resolving(road.walk);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            for (const Obstacle& obstacle : obstacles) {
                SCOPED_TRACE(obstacle.name);
                const char letter = leave(road, step.state);
                const fs::path at = folder(letter) / obstacle.at;
                if (obstacle.at.starts_with(DataFolder::previousName))
                    test::write(folder(letter) / DataFolder::previousName / DataFolder::stagingName,
                                text(first));
                fs::remove_all(at);
                fs::create_directories(at.parent_path());
                fs::create_symlink(outside() / obstacle.target, at);
                const auto seen = untouched();

                const bool refused = obstacle.refused && step.state != State::another;
                EXPECT_EQ(ending(), refused ? "verification" : "installed");
                EXPECT_EQ(untouched(), seen);
                if (!refused)
                    installed(letter);
            }
        }
    }
}

// A slot an update succeeds in holds the build and its staging file, nothing else: whatever an
// earlier run or someone else left at its top goes, and what was set aside of another build goes
// once the build is in place. A link there is removed, never followed.
TEST_F(Tampered, aSlotHoldsOnlyTheBuildAndItsStagingFileOnceAnUpdateIsDone) {
    struct Stray {
        const char* name;
        std::function<void(const fs::path& slot)> plant;
    };
    const Stray strays[] = {
        {"a file", [](const fs::path& slot) { test::write(slot / "leftover.tmp", "left\n"); }},
        {"a folder", [](const fs::path& slot) { test::write(slot / "junk/deeper/file", "x"); }},
        {"a link to a folder outside",
         [this](const fs::path& slot) {
             fs::create_directory_symlink(outside() / "dir", slot / "link");
         }},
        {"a hidden file", [](const fs::path& slot) { test::write(slot / ".directory", "[x]\n"); }},
        {"a file where the set-aside folder goes",
         [](const fs::path& slot) {
             test::write(slot / DataFolder::previousName, "not a folder\n");
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const Resolving resolving(road.walk);
        for (const State state : {State::another, State::resumed}) {
            SCOPED_TRACE(state == State::another ? "over another build" : "over this build");
            for (const Stray& stray : strays) {
                SCOPED_TRACE(stray.name);
                const char letter = leave(road, state);
                stray.plant(folder(letter));
                const auto seen = untouched();
                EXPECT_EQ(ending(), "installed");
                installed(letter);
                EXPECT_EQ(untouched(), seen);
            }
        }
    }
}

} // namespace
} // namespace velmora
