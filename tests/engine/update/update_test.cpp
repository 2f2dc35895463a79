#include "tests/engine/update/update.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/nospace.h"
#include "engine/format/digest.h"
#include "engine/update/unfinished.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::Report;
using test::Update;

TEST_F(Update, assemblesEveryChunkIntoTheFreeSlotAndSwitches) {
    const Bytes manifest = publish(1, game);
    const fs::path bundle = updater().update();

    EXPECT_EQ(bundle, root() / "A" / "Velmora.app");
    EXPECT_EQ(record(), recordOf('A', manifest));
    EXPECT_EQ(load(root() / "A" / "staging.vlm"), manifest);
    for (const test::File& file : game) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(test::slurp(bundle / file.path), file.content);
        EXPECT_EQ(test::mode(bundle / file.path), file.executable ? 0755U : 0644U);
    }

    // Before each download and after each chunk; the empty file has no chunk and no report.
    const std::int64_t total = afterProgram + chunkSize + 1;
    const std::vector<Report> expected{
        {Phase::installing, 0, total, "Info.plist"},
        {Phase::installing, afterPlist, total, "Info.plist"},
        {Phase::installing, afterPlist, total, "Velmora"},
        {Phase::installing, afterProgram, total, "Velmora"},
        {Phase::installing, afterProgram, total, "world.pak"},
        {Phase::installing, afterProgram + chunkSize, total, "world.pak"},
        {Phase::installing, afterProgram + chunkSize, total, "world.pak"},
        {Phase::installing, total, total, "world.pak"},
    };
    EXPECT_EQ(installing(), expected);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(std::get<0>(reports.back()), Phase::verifying);
    EXPECT_EQ(std::get<1>(reports.back()), total);
    EXPECT_EQ(asked.front(), "current.vlm");
    EXPECT_EQ(objectsAsked().size(), 4U);

    // The next build goes into B, and back into A after it.
    publish(2, game);
    EXPECT_EQ(updater().update(), root() / "B" / "Velmora.app");
    const Bytes third = publish(3, game);
    EXPECT_EQ(updater().update(), root() / "A" / "Velmora.app");
    EXPECT_EQ(record(), recordOf('A', third));
}

TEST_F(Update, resumesAStoppedRunFromTheChunksInPlace) {
    const std::string big = test::pattern(2 * chunkSize + 100, 2);
    const Bytes manifest = publish(1, {game[0], game[1], {"Contents/Resources/big.pak", big}});
    const std::string third = "objects/" + digest(bytes(big).subspan(2 * chunkSize));

    // The stop arrives while the third chunk is on its way.
    std::stop_source stop;
    stopAt(third, stop);
    EXPECT_THROW((void)updater().update(stop.get_token()), Cancelled);
    EXPECT_FALSE(record());

    before = nullptr;
    forget();
    EXPECT_EQ(updater().update(), root() / "A" / "Velmora.app");
    EXPECT_EQ(objectsAsked(), std::vector<std::string>{third});
    EXPECT_EQ(test::slurp(root() / "A" / "Velmora.app" / "Contents/Resources/big.pak"), big);
    const std::int64_t total = afterProgram + 2 * chunkSize + 100;
    const std::vector<Report> expected{
        {Phase::installing, afterPlist, total, "Info.plist"},
        {Phase::installing, afterProgram, total, "Velmora"},
        {Phase::installing, afterProgram + chunkSize, total, "big.pak"},
        {Phase::installing, afterProgram + 2 * chunkSize, total, "big.pak"},
        {Phase::installing, afterProgram + 2 * chunkSize, total, "big.pak"},
        {Phase::installing, total, total, "big.pak"},
    };
    EXPECT_EQ(installing(), expected);
    EXPECT_EQ(record(), recordOf('A', manifest));
}

// What a stopped run left, as the window tells it without proving anything: the build begun in
// the free slot, never the build before that a finished update left in it.
TEST_F(Update, tellsWhatAStoppedRunLeftOfTheBuildItBegan) {
    EXPECT_FALSE(unfinished(root(), key()));
    // Stops each build at its last file's third chunk, then finishes it.
    const auto stopped = [&](std::int64_t build, unsigned seed) {
        const std::string big = test::pattern(2 * chunkSize + 100, seed);
        publish(build, {game[0], game[1], {"Contents/Resources/big.pak", big}});
        const std::string third = "objects/" + digest(bytes(big).subspan(2 * chunkSize));
        std::stop_source stop;
        stopAt(third, stop);
        EXPECT_THROW((void)updater().update(stop.get_token()), Cancelled);
        before = nullptr;
        const std::optional<Unfinished> found = unfinished(root(), key());
        EXPECT_TRUE(found) << build;
        if (found) {
            EXPECT_EQ(found->build, build);
            EXPECT_EQ(found->total, afterProgram + 2 * chunkSize + 100);
            // What the slot's files hold on disk: the two first chunks of big.pak whole.
            EXPECT_NEAR(static_cast<double>(found->bytes),
                        static_cast<double>(afterProgram + 2 * chunkSize), 1 << 20);
        }
        (void)updater().update();
        EXPECT_FALSE(unfinished(root(), key())) << build;
    };
    stopped(1, 2); // a first install
    stopped(2, 3); // an update: the slot left holds build 1, whole, and is no unfinished download
    stopped(3, 4); // and one into that slot
}

TEST_F(Update, aStopAfterValidationLeavesTheRecordForTheNextRun) {
    const Bytes first = publish(1, game);
    (void)updater().update();
    const Bytes second = publish(2, game);

    std::stop_source stop;
    onReport = [&](Phase phase, std::int64_t done, std::int64_t total) {
        if (phase == Phase::verifying && done == total)
            stop.request_stop();
    };
    EXPECT_THROW((void)updater().update(stop.get_token()), Cancelled);
    EXPECT_EQ(record(), recordOf('A', first));

    onReport = nullptr;
    forget();
    EXPECT_EQ(updater().update(), root() / "B" / "Velmora.app");
    EXPECT_TRUE(objectsAsked().empty());
    EXPECT_EQ(record(), recordOf('B', second));
}

TEST_F(Update, aFlushThatFailsWhileTheSlotIsValidatedFailsTheRunAndLeavesTheRecord) {
    const Bytes first = publish(1, game);
    (void)updater().update();
    (void)publish(2, game);

    // When the last chunk has been handed over, every file before it is closed: one of them is
    // removed, so that its flush, which opens it again by its path, fails. The validation
    // running beside the flushes misses the file too; the flush's error is the one that counts,
    // as when the flushes came first.
    const fs::path plist = root() / "B" / "Velmora.app" / "Contents/Info.plist";
    onReport = [&](Phase phase, std::int64_t done, std::int64_t total) {
        if (phase == Phase::installing && done == total)
            fs::remove(plist);
    };
    try {
        (void)updater().update();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT) << error.what();
        EXPECT_NE(std::string(error.what()).find("Info.plist"), std::string::npos);
    }
    EXPECT_EQ(record(), recordOf('A', first));
}

TEST_F(Update, whatTheEarlyProofsFindIsDecidedAfterTheAssemblyWhoseErrorsComeFirst) {
    // A file is proved while the later ones are assembled; a damaged chunk it holds fails the
    // validation only after the assembly, and an error of the assembly still wins over it.
    const std::string pack = test::pattern(2 * chunkSize, 7);
    publish(1, {game[0],
                game[1],
                {"Contents/Resources/a.pak", pack},
                {"Contents/Resources/b.pak", "later"}});
    const fs::path a = root() / "A" / "Velmora.app" / "Contents/Resources/a.pak";
    const std::string second = "objects/" + digest(bytes(pack).subspan(chunkSize));
    const std::string later = "objects/" + digest(bytes(std::string_view("later")));
    for (const bool laterFails : {false, true}) {
        SCOPED_TRACE(laterFails);
        fs::remove_all(root() / "A");
        forget();
        before = [&](std::string_view name, const std::stop_token&) {
            if (name == second) {
                // The first chunk, once the writer put it in, is damaged before the file is
                // finished: its proof must find it.
                for (int i = 0; i < 1000 && test::slurp(a).substr(0, chunkSize) !=
                                                std::string_view(pack).substr(0, chunkSize);
                     ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::fstream file(a, std::ios::in | std::ios::out | std::ios::binary);
                file.seekp(10);
                file.put(static_cast<char>(pack[10] ^ 1));
            }
            if (name == later && laterFails) {
                // Time for a.pak to be finished and proved.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                throw Failure(Failure::offline);
            }
        };
        EXPECT_EQ(test::failureOf([&] { (void)updater().update(); }),
                  laterFails ? Failure::offline : Failure::verification);
        EXPECT_FALSE(record());
        // Every installing report before the first verifying one; these stop before a.pak.
        std::vector<Phase> phases;
        for (const Report& report : reports)
            phases.push_back(std::get<0>(report));
        const auto verifying = std::find(phases.begin(), phases.end(), Phase::verifying);
        EXPECT_EQ(std::count(verifying, phases.end(), Phase::installing), 0);
        if (laterFails) {
            EXPECT_EQ(verifying, phases.end());
        } else {
            ASSERT_EQ(std::get<0>(reports.back()), Phase::verifying);
            EXPECT_EQ(std::get<1>(reports.back()), afterProgram);
        }
    }
    before = nullptr;
}

TEST_F(Update, keepsAndMendsFilesAnEarlierRunLeft) {
    // The state a stopped run leaves: the staging file of this build, and files in place.
    const Bytes manifest = publish(1, game);
    const fs::path bundle = root() / "A" / "Velmora.app";
    test::write(root() / "A" / "staging.vlm", text(manifest));
    test::write(bundle / "Contents/MacOS/Velmora", game[1].content + "left over by another build");
    test::write(bundle / "Contents/Resources/empty", "not empty", true);

    EXPECT_EQ(updater().update(), bundle);
    EXPECT_EQ(test::slurp(bundle / "Contents/MacOS/Velmora"), game[1].content);
    EXPECT_EQ(test::mode(bundle / "Contents/MacOS/Velmora"), 0755U);
    EXPECT_EQ(test::slurp(bundle / "Contents/Resources/empty"), "");
    EXPECT_EQ(test::mode(bundle / "Contents/Resources/empty"), 0644U);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "objects/" + digest(bytes(game[1].content))),
              0);
}

TEST_F(Update, refusesAFolderWhereAFileBelongs) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& target)> plant;
    };
    const Case cases[] = {
        {"folder", [](const fs::path& target) { fs::create_directories(target / "inner"); }},
        {"link to a folder",
         [](const fs::path& target) {
             fs::create_directory_symlink(target.parent_path(), target);
         }},
    };
    const Bytes manifest = publish(1, game);
    const fs::path bundle = root() / "A" / "Velmora.app";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root() / "A");
        test::write(root() / "A" / "staging.vlm", text(manifest));
        const fs::path target = bundle / "Contents/Resources/world.pak";
        fs::create_directories(target.parent_path());
        c.plant(target);
        try {
            (void)updater().update();
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), Failure::verification);
        }
        // The files before it were assembled; nothing became active.
        EXPECT_EQ(test::slurp(bundle / "Contents/MacOS/Velmora"), game[1].content);
        EXPECT_FALSE(record());
    }
}

TEST_F(Update, aRepairRemovesStrayEntriesOfTheSlotItAssemblesAndNeverOfTheActiveOne) {
    // A file browser's hidden file in each slot: the active copy fails its check, and the other
    // slot, kept for its staging file of the same build, must not fail the same way for ever.
    const Bytes manifest = publish(1, game);
    (void)updater().update();
    fs::copy(root() / "A", root() / "B", fs::copy_options::recursive);
    const fs::path active = root() / "A" / "Velmora.app";
    const fs::path other = root() / "B" / "Velmora.app";
    test::write(active / "Contents/.directory", "[Desktop Entry]\n");
    test::write(other / "Contents/Resources/.directory", "[Desktop Entry]\n");
    test::write(other / "Contents/Stray/deeper/file", "x");
    fs::create_symlink(active / "Contents/Info.plist", other / "Contents/link");
    fs::create_directory_symlink(active / "Contents", other / "Contents/folderLink");
    forget();

    EXPECT_EQ(updater().update(), other);
    EXPECT_EQ(record(), recordOf('B', manifest));
    EXPECT_TRUE(objectsAsked().empty());
    for (const char* gone : {"Contents/Resources/.directory", "Contents/Stray", "Contents/link",
                             "Contents/folderLink"}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(fs::exists(fs::symlink_status(other / gone)));
    }
    for (const test::File& file : game)
        EXPECT_EQ(test::slurp(other / file.path), file.content) << file.path;
    // The slot that was active keeps its stray file, and what the links pointed at is intact.
    EXPECT_EQ(test::slurp(active / "Contents/.directory"), "[Desktop Entry]\n");
    EXPECT_EQ(test::slurp(active / "Contents/Info.plist"), game[0].content);
    EXPECT_TRUE(fs::is_directory(active / "Contents"));
}

TEST_F(Update, refusesAChunkThatWouldLeaveLessThanTheMarginFree) {
    // The largest chunk of the game is 8 MiB; the volume must keep 64 MiB above it.
    constexpr std::int64_t margin = 67'108'864;
    struct Case {
        const char* name;
        std::optional<std::int64_t> available;
        bool accepted;
    };
    const Case cases[] = {
        {"exactly the chunk and the margin", chunkSize + margin, true},
        {"one byte less", chunkSize + margin - 1, false},
        {"half a chunk less", chunkSize / 2 + margin, false},
        {"no answer from the volume", std::nullopt, true},
    };
    const Bytes manifest = publish(1, game);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root() / "A");
        fs::remove(root() / "active");
        forget();
        space = [&] { return c.available; };
        if (c.accepted) {
            EXPECT_EQ(updater().update(), root() / "A" / "Velmora.app");
            EXPECT_EQ(record(), recordOf('A', manifest));
        } else {
            try {
                (void)updater().update();
                ADD_FAILURE() << "accepted";
            } catch (const NoSpace& refusal) {
                EXPECT_EQ(refusal.kind(), Failure::noSpace);
                // What the rest of the build lacks, not the chunk alone: both chunks of
                // world.pak (chunkSize + 1 bytes) and the margin, on the data folder's volume.
                EXPECT_EQ(refusal.missing(), chunkSize + 1 + margin - *c.available);
                EXPECT_EQ(refusal.folder(), root());
            }
            EXPECT_FALSE(record());
            // Refused before its download: the big file's first chunk was never asked for.
            EXPECT_EQ(objectsAsked().size(), 2U);
        }
        EXPECT_EQ(spaceAsked, root());
    }

    // A volume that cannot be asked stops the run with the query's error.
    fs::remove_all(root() / "A");
    fs::remove(root() / "active");
    space = []() -> std::optional<std::int64_t> {
        throw std::system_error(EIO, std::generic_category(), "statvfs");
    };
    EXPECT_THROW((void)updater().update(), std::system_error);
    EXPECT_FALSE(record());
}

TEST_F(Update, asksForNoSpaceWhenEveryChunkIsInPlace) {
    const Bytes first = publish(1, game);
    (void)updater().update();
    // The same build assembled again after a stop before the switch: no chunk needs room.
    fs::remove(root() / "active");
    space = [] { return std::optional<std::int64_t>(0); };
    spaceAsked.clear();
    EXPECT_EQ(updater().update(), root() / "A" / "Velmora.app");
    EXPECT_TRUE(spaceAsked.empty());
    EXPECT_EQ(record(), recordOf('A', first));
}

// The rollback guard: once a build is installed, only a newer build or the very manifest
// installed is taken; anything else is refused before a byte of the data folder changes.
TEST_F(Update, refusesABuildThatIsNotNewer) {
    struct Case {
        const char* name;
        std::int64_t build;
        std::string notes; // the content of an extra file; the installed build has "build 2"
        bool accepted;
    };
    const Case cases[] = {
        {"a lower build", 1, "build 1", false},
        {"the same build, other bytes", 2, "build 2, again", false},
        {"the same build, the same bytes", 2, "build 2", true},
    };
    std::vector<test::File> files = game;
    files.push_back({"Contents/Resources/notes.txt", "build 2"});
    const Bytes installed = publish(2, files);
    ASSERT_EQ(updater().update(), root() / "A" / "Velmora.app");
    const auto before = test::metadata(root());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        files.back().content = c.notes;
        publish(c.build, files);
        forget();
        if (c.accepted) {
            EXPECT_EQ(updater().update(), root() / "A" / "Velmora.app");
        } else {
            EXPECT_EQ(test::failureOf([&] { (void)updater().update(); }), Failure::verification);
        }
        EXPECT_EQ(test::metadata(root()), before);
        EXPECT_EQ(record(), recordOf('A', installed));
        EXPECT_EQ(asked, std::vector<std::string>{"current.vlm"});
    }
}

// A chunk whose bytes are not the ones its name digests is refused: the chunks before it stay
// in place for the next run, and nothing of the bad one is written.
TEST_F(Update, refusesABadChunkAndKeepsTheChunksBeforeIt) {
    const std::string world = test::pattern(2 * chunkSize + 100, 3);
    const Bytes manifest = publish(1, {game[0], game[1], {"Contents/Resources/world.pak", world}});
    const std::string second = "objects/" + digest(bytes(world).subspan(chunkSize, chunkSize));
    const Bytes good = channel.at(second);
    struct Case {
        const char* name;
        Bytes chunk;
    };
    Bytes altered = good;
    altered[100] ^= std::byte{1};
    Bytes longer = good;
    longer.push_back(std::byte{0});
    const Case cases[] = {
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"one byte altered", altered},
        {"one byte more", longer},
        {"empty", Bytes()},
    };
    const fs::path pack = root() / "A" / "Velmora.app" / "Contents/Resources/world.pak";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root() / "A");
        channel[second] = c.chunk;
        forget();
        EXPECT_EQ(test::failureOf([&] { (void)updater().update(); }), Failure::verification);
        EXPECT_FALSE(record());
        EXPECT_EQ(test::slurp(pack), world.substr(0, chunkSize));
        EXPECT_EQ(objectsAsked().back(), second) << "no chunk after the bad one is asked for";
    }

    // Mended on the channel: the next run fetches what is missing, from the bad chunk on.
    channel[second] = good;
    forget();
    EXPECT_EQ(updater().update(), root() / "A" / "Velmora.app");
    EXPECT_EQ(objectsAsked(),
              (std::vector<std::string>{second,
                                        "objects/" + digest(bytes(world).subspan(2 * chunkSize))}));
    EXPECT_EQ(test::slurp(pack), world);
    EXPECT_EQ(record(), recordOf('A', manifest));
}

// A damaged file of the installed build: the same build is assembled again into the other slot,
// with only the damaged chunk downloaded and everything intact copied over.
TEST_F(Update, repairsADamagedFileWithOnlyItsDamagedChunk) {
    const std::string world = test::pattern(3 * chunkSize + 100, 4);
    const Bytes manifest = publish(1, {game[0], game[1], {"Contents/Resources/world.pak", world}});
    ASSERT_EQ(updater().update(), root() / "A" / "Velmora.app");
    const fs::path damaged = root() / "A" / "Velmora.app" / "Contents/Resources/world.pak";
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(chunkSize + 10);
        file.put(static_cast<char>(world[chunkSize + 10] ^ 1));
    }
    forget();

    const fs::path repaired = root() / "B" / "Velmora.app";
    EXPECT_EQ(updater().update(), repaired);
    EXPECT_EQ(objectsAsked(), std::vector<std::string>{
                                  "objects/" + digest(bytes(world).subspan(chunkSize, chunkSize))});
    EXPECT_EQ(test::slurp(repaired / "Contents/Resources/world.pak"), world);
    EXPECT_EQ(test::slurp(repaired / "Contents/MacOS/Velmora"), game[1].content);
    EXPECT_EQ(record(), recordOf('B', manifest));
    // Repaired, the installation is only checked from now on.
    forget();
    EXPECT_EQ(updater().update(), repaired);
    EXPECT_TRUE(objectsAsked().empty());
}

} // namespace
} // namespace velmora
