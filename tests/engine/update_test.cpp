#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/format/digest.h"
#include "engine/format/record.h"
#include "engine/net/transfers.h"
#include "engine/store/proofs.h"
#include "engine/update/updater.h"
#include "tests/support/fake_transport.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

using Report = std::tuple<Phase, std::int64_t, std::int64_t, std::string>;

mode_t mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
    return info.st_mode & 07777;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A data folder, a fake channel held in memory, and an Updater over both whose verifier always
// agrees (the code signature has its own tests); validation still proves every file and chunk.
class Update : public ::testing::Test {
  protected:
    Update() {
        test::write(folder_ / "verifier", "#!/bin/sh\nexit 0\n", true);
        options_.fetch = [this](std::string_view name, std::stop_token stop) {
            checkpoint(stop);
            asked.emplace_back(name);
            if (before)
                before(name, stop);
            const auto file = channel.find(std::string(name));
            if (file == channel.end())
                throw Failure(Failure::offline);
            return file->second;
        };
        options_.verifier = folder_ / "verifier";
        options_.space = [this](const fs::path& asked) -> std::optional<std::int64_t> {
            spaceAsked = asked;
            return space ? space() : std::nullopt;
        };
        options_.progress = [this](Phase phase, std::int64_t done, std::int64_t total,
                                   std::string_view filename) {
            reports.emplace_back(phase, done, total, std::string(filename));
            if (onReport)
                onReport(phase, done, total);
        };
        updater_ = Updater::create(root(), signer_.publicKey(), options_);
    }

    [[nodiscard]] fs::path root() const { return folder_ / "data"; }
    Updater& updater() { return *updater_; }
    // The fixture's fetch from its channel, as the Updater has it.
    [[nodiscard]] const Fetch& fetch() const { return options_.fetch; }
    // The Updater made anew, with window.
    void use(Window window) {
        options_.window = std::move(window);
        updater_.reset(); // its lock first
        updater_ = Updater::create(root(), signer_.publicKey(), options_);
    }

    // Puts a signed manifest of files and every chunk on the channel; returns the manifest.
    Bytes publish(std::int64_t build, const std::vector<test::File>& files) {
        return test::publish(channel, signer_, build, files);
    }

    [[nodiscard]] std::optional<Bytes> record() const {
        if (!fs::exists(root() / "active"))
            return std::nullopt;
        return load(root() / "active");
    }

    static Bytes recordOf(char slot, const Bytes& manifest) {
        return Record{std::string(1, slot), manifest}.encode();
    }

    [[nodiscard]] std::vector<std::string> objectsAsked() const {
        std::vector<std::string> objects;
        for (const std::string& name : asked)
            if (name.starts_with("objects/"))
                objects.push_back(name);
        return objects;
    }

    [[nodiscard]] std::vector<Report> installing() const {
        std::vector<Report> selected;
        for (const Report& report : reports)
            if (std::get<0>(report) == Phase::installing)
                selected.push_back(report);
        return selected;
    }

    void forget() {
        asked.clear();
        reports.clear();
    }

    test::Channel channel;
    std::vector<std::string> asked;
    std::function<void(std::string_view name, std::stop_token stop)> before;
    std::vector<Report> reports;
    std::function<void(Phase, std::int64_t done, std::int64_t total)> onReport;
    // The volume's free bytes as the Updater is told them; no answer when empty.
    std::function<std::optional<std::int64_t>()> space;
    fs::path spaceAsked;

    const std::vector<test::File> game{
        {"Contents/Info.plist", "<plist/>"},
        {"Contents/MacOS/Velmora", "#!/bin/sh\nexit 0\n", true},
        {"Contents/Resources/empty", ""},
        {"Contents/Resources/world.pak", test::pattern(chunkSize + 1, 1)},
    };

  private:
    test::TempDir folder_;
    test::Signer signer_;
    Updater::Options options_;
    std::shared_ptr<Updater> updater_;
};

TEST_F(Update, assemblesEveryChunkIntoTheFreeSlotAndSwitches) {
    const Bytes manifest = publish(1, game);
    const fs::path bundle = updater().update();

    EXPECT_EQ(bundle, root() / "A" / "Velmora.app");
    EXPECT_EQ(record(), recordOf('A', manifest));
    EXPECT_EQ(load(root() / "A" / "staging.vlm"), manifest);
    for (const test::File& file : game) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(contents(bundle / file.path), file.content);
        EXPECT_EQ(mode(bundle / file.path), file.executable ? 0755U : 0644U);
    }

    // Before each download and after each chunk; the empty file has no chunk and no report.
    const std::int64_t total = 8 + 17 + chunkSize + 1;
    const std::vector<Report> expected{
        {Phase::installing, 0, total, "Info.plist"},
        {Phase::installing, 8, total, "Info.plist"},
        {Phase::installing, 8, total, "Velmora"},
        {Phase::installing, 25, total, "Velmora"},
        {Phase::installing, 25, total, "world.pak"},
        {Phase::installing, 25 + chunkSize, total, "world.pak"},
        {Phase::installing, 25 + chunkSize, total, "world.pak"},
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
    before = [&](std::string_view name, const std::stop_token&) {
        if (name == third) {
            stop.request_stop();
            throw Cancelled();
        }
    };
    EXPECT_THROW((void)updater().update(stop.get_token()), Cancelled);
    EXPECT_FALSE(record());

    before = nullptr;
    forget();
    EXPECT_EQ(updater().update(), root() / "A" / "Velmora.app");
    EXPECT_EQ(objectsAsked(), std::vector<std::string>{third});
    EXPECT_EQ(contents(root() / "A" / "Velmora.app" / "Contents/Resources/big.pak"), big);
    const std::int64_t total = 25 + 2 * chunkSize + 100;
    const std::vector<Report> expected{
        {Phase::installing, 8, total, "Info.plist"},
        {Phase::installing, 25, total, "Velmora"},
        {Phase::installing, 25 + chunkSize, total, "big.pak"},
        {Phase::installing, 25 + 2 * chunkSize, total, "big.pak"},
        {Phase::installing, 25 + 2 * chunkSize, total, "big.pak"},
        {Phase::installing, total, total, "big.pak"},
    };
    EXPECT_EQ(installing(), expected);
    EXPECT_EQ(record(), recordOf('A', manifest));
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
                for (int i = 0; i < 1000 && contents(a).substr(0, chunkSize) !=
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
            EXPECT_EQ(std::get<1>(reports.back()), 8 + 17);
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
    EXPECT_EQ(contents(bundle / "Contents/MacOS/Velmora"), game[1].content);
    EXPECT_EQ(mode(bundle / "Contents/MacOS/Velmora"), 0755U);
    EXPECT_EQ(contents(bundle / "Contents/Resources/empty"), "");
    EXPECT_EQ(mode(bundle / "Contents/Resources/empty"), 0644U);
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
        EXPECT_EQ(contents(bundle / "Contents/MacOS/Velmora"), game[1].content);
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
        EXPECT_EQ(contents(other / file.path), file.content) << file.path;
    // The slot that was active keeps its stray file, and what the links pointed at is intact.
    EXPECT_EQ(contents(active / "Contents/.directory"), "[Desktop Entry]\n");
    EXPECT_EQ(contents(active / "Contents/Info.plist"), game[0].content);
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
            } catch (const Failure& failure) {
                EXPECT_EQ(failure.kind(), Failure::noSpace);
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
        EXPECT_EQ(contents(pack), world.substr(0, chunkSize));
        EXPECT_EQ(objectsAsked().back(), second) << "no chunk after the bad one is asked for";
    }

    // Mended on the channel: the next run fetches what is missing, from the bad chunk on.
    channel[second] = good;
    forget();
    EXPECT_EQ(updater().update(), root() / "A" / "Velmora.app");
    EXPECT_EQ(objectsAsked(),
              (std::vector<std::string>{second,
                                        "objects/" + digest(bytes(world).subspan(2 * chunkSize))}));
    EXPECT_EQ(contents(pack), world);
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
    EXPECT_EQ(contents(repaired / "Contents/Resources/world.pak"), world);
    EXPECT_EQ(contents(repaired / "Contents/MacOS/Velmora"), game[1].content);
    EXPECT_EQ(record(), recordOf('B', manifest));
    // Repaired, the installation is only checked from now on.
    forget();
    EXPECT_EQ(updater().update(), repaired);
    EXPECT_TRUE(objectsAsked().empty());
}

class WindowedUpdate : public Update {
  protected:
    // The Updater made anew with a window of connections over a fake transport. fetchFirst: as
    // the window's (false for one that keeps a limit).
    void open(int connections, bool fetchFirst = true) {
        Window window;
        window.fetchFirst = fetchFirst;
        window.open = [this, connections](std::vector<ObjectRef> objects,
                                          std::shared_ptr<Spool> spool, std::stop_token stop) {
            announced.emplace_back();
            announcedSizes.emplace_back();
            for (const ObjectRef& object : objects) {
                announced.back().push_back(object.name);
                announcedSizes.back().push_back(object.size);
            }
            Transfers::Settings settings;
            settings.connections = connections;
            settings.spool = std::move(spool);
            // Answers over the fixture's fetch, the request started last first.
            log = std::make_shared<test::FakeTransport::Log>();
            auto transport = std::make_unique<test::FakeTransport>(log);
            transport->answer = [fetch = fetch()](const std::string& name) {
                return fetch(name, {});
            };
            auto transfers = std::make_shared<Transfers>(std::move(transport), std::move(objects),
                                                         settings, std::move(stop));
            Opened opened;
            opened.fetch = [this, transfers](std::string_view name, std::stop_token token) {
                if (taking)
                    taking(name);
                return transfers->take(name, std::move(token));
            };
            opened.untaken = [transfers] { return transfers->untaken(); };
            return opened;
        };
        use(std::move(window));
    }
    void empty() {
        fs::remove_all(root() / "A");
        fs::remove_all(root() / "B");
        fs::remove(root() / "active");
        forget();
    }
    // Waits (at most 5 s) until the window has started a transfer beyond the object announced
    // as number from, and every transfer it started has ended.
    void settle(std::size_t from) const {
        for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             std::chrono::steady_clock::now() < limit;
             std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
            const std::scoped_lock lock(log->mutex);
            if (log->requested.size() > from + 1 &&
                log->ended.size() + log->abandoned.size() >= log->requested.size())
                return;
        }
        ADD_FAILURE() << "the window did not settle";
    }

    std::vector<std::vector<std::string>> announced;
    std::vector<std::vector<std::int64_t>> announcedSizes; // of each announced object's body
    std::function<void(std::string_view name)> taking;     // called as the run takes a body
    std::shared_ptr<test::FakeTransport::Log> log;         // of the last window opened
};

TEST_F(WindowedUpdate, fetchesAndReportsExactlyWhatOneAtATimeDoes) {
    std::vector<test::File> first = game;
    first.push_back({"Contents/Resources/big.pak", test::pattern(3 * chunkSize + 5, 4)});
    std::vector<test::File> second = first;
    second[4].content[chunkSize + 7] ^= 1;     // the second chunk of big.pak changes
    second[4].content[3 * chunkSize + 1] ^= 1; // and its last

    // A fresh install, then a delta update that copies all but two chunks.
    std::vector<std::pair<std::vector<std::string>, std::vector<Report>>> runs[2];
    std::vector<std::vector<std::string>> told; // what the window of each windowed run was told
    for (const bool windowed : {false, true}) {
        SCOPED_TRACE(windowed);
        empty();
        if (windowed)
            open(4);
        publish(1, first);
        (void)updater().update();
        runs[windowed].emplace_back(asked, installing());
        if (windowed)
            told.push_back(announced.empty() ? std::vector<std::string>{} : announced.back());
        announced.clear();
        forget();
        publish(2, second);
        (void)updater().update();
        runs[windowed].emplace_back(asked, installing());
        if (windowed)
            told.push_back(announced.empty() ? std::vector<std::string>{} : announced.back());
        EXPECT_EQ(contents(root() / "B" / "Velmora.app" / "Contents/Resources/big.pak"),
                  second[4].content);
    }
    // The same reports, and the same objects, each once (the fake answers them in another order).
    ASSERT_EQ(runs[0].size(), 2U);
    ASSERT_EQ(runs[1].size(), 2U);
    for (std::size_t run = 0; run < 2; ++run) {
        EXPECT_EQ(runs[0][run].second, runs[1][run].second);
        std::vector<std::string> one = runs[0][run].first, windowed = runs[1][run].first;
        std::sort(one.begin(), one.end());
        std::sort(windowed.begin(), windowed.end());
        EXPECT_EQ(one, windowed);
    }
    EXPECT_EQ(runs[1][0].first.size(), 1U + 8U);
    EXPECT_EQ(runs[1][1].first.size(), 1U + 2U);
    // The window was told exactly the objects that one at a time asks for, in that order: in a
    // fresh install all of them at once; in the delta those from where it opened on. It opens
    // once every chunk's source is proved; a changed chunk whose turn comes before is fetched on
    // its own, so the window may open after the first or never.
    ASSERT_EQ(told.size(), 2U);
    EXPECT_EQ(told[0],
              std::vector<std::string>(runs[0][0].first.begin() + 1, runs[0][0].first.end()));
    const std::vector<std::string>& delta = runs[0][1].first;
    ASSERT_LE(told[1].size(), delta.size() - 1);
    EXPECT_EQ(told[1], std::vector<std::string>(
                           delta.end() - static_cast<std::ptrdiff_t>(told[1].size()), delta.end()));
    // ...each with the length of its chunk: the whole build once.
    std::int64_t build = 0;
    for (const test::File& file : first)
        build += static_cast<std::int64_t>(file.content.size());
    EXPECT_EQ(std::accumulate(announcedSizes[0].begin(), announcedSizes[0].end(), std::int64_t{0}),
              build);
}

TEST_F(WindowedUpdate, aWindowThatKeepsALimitFetchesEveryChunk) {
    // A window under a rate limit is told every object of the delta, however late it opens:
    // nothing is fetched beside it. The first chunk of the build changes, so its turn comes while
    // the proofs of the chunks after it are still under way.
    std::vector<test::File> first{{"Contents/Archive/big.pak", test::pattern(6 * chunkSize, 7)}};
    first.insert(first.end(), game.begin(), game.end());
    std::vector<test::File> second = first;
    second[0].content[7] ^= 1;
    second[0].content[5 * chunkSize + 7] ^= 1;
    const auto chunk = [&](std::size_t k) {
        return "objects/" + digest(bytes(second[0].content).subspan(k * chunkSize, chunkSize));
    };
    open(4, false);
    publish(1, first);
    (void)updater().update();
    announced.clear();
    forget();
    publish(2, second);
    (void)updater().update();
    const std::vector<std::string> changed{chunk(0), chunk(5)};
    ASSERT_EQ(announced.size(), 1U);
    EXPECT_EQ(announced[0], changed);
    std::vector<std::string> fetched = objectsAsked(), expected = changed;
    std::sort(fetched.begin(), fetched.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fetched, expected);
    EXPECT_EQ(contents(root() / "B" / "Velmora.app" / "Contents/Archive/big.pak"),
              second[0].content);
}

TEST_F(WindowedUpdate, takesABodyOnlyOnceTheWriterIsDoneWithTheOneBefore) {
    // Bodies alive at once are then the window's and the writer's: none waits in between.
    std::vector<test::File> files = game;
    const std::string big = test::pattern(4 * chunkSize + 10, 6);
    files.push_back({"Contents/Resources/big.pak", big});
    publish(1, files);
    const fs::path pack = root() / "A" / "Velmora.app" / "Contents/Resources/big.pak";
    std::vector<std::string> chunks;
    for (std::int64_t at = 0; at < static_cast<std::int64_t>(big.size()); at += chunkSize)
        chunks.push_back("objects/" + digest(bytes(big).subspan(
                                          static_cast<std::size_t>(at),
                                          std::min<std::size_t>(chunkSize, big.size() - at))));
    std::size_t checked = 0;
    taking = [&](std::string_view name) {
        for (std::size_t k = 1; k < chunks.size(); ++k)
            if (name == chunks[k]) {
                ++checked;
                const std::string in = contents(pack);
                ASSERT_GE(in.size(), k * chunkSize) << k;
                EXPECT_EQ(in.substr((k - 1) * chunkSize, chunkSize),
                          big.substr((k - 1) * chunkSize, chunkSize))
                    << "chunk " << k - 1 << " was not written when chunk " << k << " was taken";
            }
    };
    open(4);
    (void)updater().update();
    EXPECT_EQ(checked, chunks.size() - 1);
    EXPECT_EQ(contents(pack), big);
}

// A run that ends early puts in place what the window received whole beyond the chunk that ended
// it, so that the next run fetches none of it again; a bad body is never written.
TEST_F(WindowedUpdate, aRunThatFailsOrStopsKeepsTheBodiesReceivedWholeBeyondIt) {
    enum class End { badChunk, stop };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {{"a bad chunk", End::badChunk}, {"a stop", End::stop}};
    std::vector<test::File> files = game;
    const std::string big = test::pattern(6 * chunkSize, 5);
    files.push_back({"Contents/Resources/big.pak", big});
    files.push_back({"Contents/Resources/after.pak", "after"});
    const auto chunk = [&](std::size_t k) {
        return "objects/" + digest(bytes(big).subspan(k * chunkSize, chunkSize));
    };
    const std::string ending = chunk(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        empty();
        channel.clear();
        const Bytes manifest = publish(1, files);
        if (c.end == End::badChunk)
            channel[ending].back() ^= std::byte{1};
        const std::string bad(text(channel[ending])); // what the channel serves for it
        std::stop_source stop;
        taking = [&](std::string_view name) {
            if (name != ending)
                return;
            const std::vector<std::string>& told = announced.back();
            settle(static_cast<std::size_t>(std::find(told.begin(), told.end(), ending) -
                                            told.begin()));
            if (c.end == End::stop)
                stop.request_stop();
        };
        open(3);
        if (c.end == End::badChunk)
            EXPECT_EQ(test::failureOf([&] { (void)updater().update(); }), Failure::verification);
        else
            EXPECT_THROW((void)updater().update(stop.get_token()), Cancelled);
        taking = {};
        EXPECT_FALSE(record());

        // What the window received whole and the run did not take (the chunk whose turn it was
        // too, when the run was stopped before it took it)...
        std::set<std::string> received;
        {
            const std::vector<std::string>& told = announced.back();
            const auto from = static_cast<std::size_t>(std::find(told.begin(), told.end(), ending) -
                                                       told.begin());
            const std::scoped_lock lock(log->mutex);
            for (const std::size_t id : log->ended)
                if (id > from || (id == from && c.end == End::stop))
                    received.insert(told[id]);
        }
        ASSERT_GT(received.size(), c.end == End::stop ? 1U : 0U);
        // ...stands in place; a bad body does not.
        const fs::path bundle = root() / "A" / "Velmora.app";
        std::set<std::string> inPlace;
        for (std::size_t k = 0; k < 6; ++k)
            if (holds(bundle / "Contents/Resources/big.pak",
                      static_cast<std::int64_t>(k) * chunkSize, chunkSize, chunk(k).substr(8)))
                inPlace.insert(chunk(k));
        if (holds(bundle / "Contents/Resources/after.pak", 0, 5, digest(bytes("after"))))
            inPlace.insert("objects/" + digest(bytes("after")));
        for (const std::string& name : received)
            EXPECT_TRUE(inPlace.contains(name)) << name;
        if (c.end == End::badChunk) {
            EXPECT_FALSE(inPlace.contains(ending));
            const std::string pack = contents(bundle / "Contents/Resources/big.pak");
            EXPECT_NE(pack.substr(std::min(pack.size(), std::size_t{2} * chunkSize), chunkSize),
                      bad);
        }

        // The next run fetches exactly what was not in place.
        if (c.end == End::badChunk)
            channel[ending].back() ^= std::byte{1};
        forget();
        (void)updater().update();
        std::set<std::string> expected;
        for (std::size_t k = 2; k < 6; ++k)
            if (!inPlace.contains(chunk(k)))
                expected.insert(chunk(k));
        if (!inPlace.contains("objects/" + digest(bytes("after"))))
            expected.insert("objects/" + digest(bytes("after")));
        const std::vector<std::string> asked = objectsAsked();
        EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), expected);
        EXPECT_EQ(asked.size(), expected.size());
        EXPECT_EQ(contents(bundle / "Contents/Resources/big.pak"), big);
        EXPECT_EQ(record(), recordOf('A', manifest));
    }
}

} // namespace
} // namespace velmora
