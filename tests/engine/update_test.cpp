#include "cancelled.h"
#include "failure.h"
#include "fixtures.h"
#include "record.h"
#include "store.h"
#include "updater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct Source {
    std::string path;
    std::string content;
    bool executable = false;
};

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
        updater_ = Updater::create(
            root(), signer_.publicKey(),
            [this](std::string_view name, std::stop_token stop) {
                checkpoint(stop);
                asked.emplace_back(name);
                if (before)
                    before(name, stop);
                const auto file = channel.find(std::string(name));
                if (file == channel.end())
                    throw Failure(Failure::offline);
                return file->second;
            },
            folder_ / "verifier",
            [this](const fs::path& asked) -> std::optional<std::int64_t> {
                spaceAsked = asked;
                return space ? space() : std::nullopt;
            });
        updater_->progress = [this](Phase phase, std::int64_t done, std::int64_t total,
                                    std::string_view filename) {
            reports.emplace_back(phase, done, total, std::string(filename));
            if (onReport)
                onReport(phase, done, total);
        };
    }

    [[nodiscard]] fs::path root() const { return folder_ / "data"; }
    Updater& updater() { return *updater_; }

    // Puts a signed manifest of files and every chunk on the channel; returns the manifest.
    Bytes publish(std::int64_t build, const std::vector<Source>& files) {
        nlohmann::json entries = nlohmann::json::array();
        for (const Source& file : files) {
            entries.push_back(test::entry(file.path, file.content, file.executable));
            for (std::size_t offset = 0; offset < file.content.size();
                 offset += static_cast<std::size_t>(chunkSize)) {
                const std::string_view chunk =
                    std::string_view(file.content)
                        .substr(offset, static_cast<std::size_t>(chunkSize));
                channel["objects/" + digest(bytes(chunk))] =
                    Bytes(bytes(chunk).begin(), bytes(chunk).end());
            }
        }
        Bytes manifest = signer_.sign(test::body(build, entries).dump());
        channel["current.vlm"] = manifest;
        return manifest;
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

    std::map<std::string, Bytes> channel;
    std::vector<std::string> asked;
    std::function<void(std::string_view name, std::stop_token stop)> before;
    std::vector<Report> reports;
    std::function<void(Phase, std::int64_t done, std::int64_t total)> onReport;
    // The volume's free bytes as the Updater is told them; no answer when empty.
    std::function<std::optional<std::int64_t>()> space;
    fs::path spaceAsked;

    const std::vector<Source> game{
        {"Contents/Info.plist", "<plist/>"},
        {"Contents/MacOS/Velmora", "#!/bin/sh\nexit 0\n", true},
        {"Contents/Resources/empty", ""},
        {"Contents/Resources/world.pak", test::pattern(chunkSize + 1, 1)},
    };

  private:
    test::TempDir folder_;
    test::Signer signer_;
    std::shared_ptr<Updater> updater_;
};

TEST_F(Update, assemblesEveryChunkIntoTheFreeSlotAndSwitches) {
    const Bytes manifest = publish(1, game);
    const fs::path bundle = updater().update();

    EXPECT_EQ(bundle, root() / "A" / "Velmora.app");
    EXPECT_EQ(record(), recordOf('A', manifest));
    EXPECT_EQ(load(root() / "A" / "staging.vlm"), manifest);
    for (const Source& file : game) {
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

} // namespace
} // namespace velmora
