#include "engine/base/posix.h"
#include "engine/errors/cause.h"
#include "engine/errors/failure.h"
#include "engine/errors/nospace.h"
#include "engine/format/digest.h"
#include "engine/net/transfers.h"
#include "engine/store/data_folder.h"
#include "engine/update/margin.h"
#include "engine/update/updater.h"
#include "engine/update/windowed.h"
#include "tests/support/fake_transport.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"
#include "tests/support/volume.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(NoSpace, aFullVolumeAtAnyWriteIsTheNoSpaceFailure) {
    enum class Full { fromTheStart, atTheChunk, beforeTheSwitch };
    struct Case {
        const char* name;
        Full full;
    };
    const Case cases[] = {
        {"the staging file", Full::fromTheStart},
        {"a chunk", Full::atTheChunk},
        {"the record", Full::beforeTheSwitch},
    };
    const test::TempDir outside;
    const fs::path verifier = test::acceptingVerifier(outside.path());
    const test::Signer signer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 256 KiB: the small files fit, the 1 MiB one does not.
        const test::Volume volume(test::Volume::tmpfs, "256k");
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        const std::string big =
            test::pattern(c.full == Full::atTheChunk ? 1024 * 1024 : 20 * 1024, 4);
        test::Objects channel;
        test::publish(channel, signer, 1, test::game({{"Contents/Resources/big", big}}));

        const fs::path root = volume.path() / "data";
        // The volume is never asked: the writes themselves must notice that it is full.
        Updater::Options options;
        options.fetch = [&](std::string_view name, std::stop_token) {
            return Body(channel.at(std::string(name)));
        };
        options.verifier = verifier;
        options.space = [](const fs::path&) { return std::optional<std::int64_t>(); };
        options.progress = [&](Phase phase, std::int64_t done, std::int64_t total,
                               std::string_view) {
            if (c.full == Full::beforeTheSwitch && phase == Phase::verifying && done == total)
                volume.fill();
        };
        const std::shared_ptr<Updater> updater =
            Updater::create(root, signer.publicKey(), std::move(options));
        if (c.full == Full::fromTheStart)
            volume.fill();
        std::optional<Cause> refusal;
        EXPECT_EQ(test::failureOf([&] {
                      try {
                          (void)updater->update();
                      } catch (const NoSpace&) {
                          refusal = cause(std::current_exception());
                          throw;
                      }
                  }),
                  Failure::noSpace);
        // A write does not say how much it lacked; the refusal names the data folder.
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->missing, std::nullopt);
        EXPECT_EQ(refusal->folder, root);
        EXPECT_FALSE(fs::exists(root / "active"));
        EXPECT_FALSE(fs::exists(root / ".active.tmp"));
    }
}

// The margin is checked before each chunk to be placed as a run that places one chunk after
// another would check it: what the writer has not written yet counts as used, and the bodies a
// window keeps ahead of their turn in the spool do not. So the refusal comes at the same chunk,
// after the same reports, on every road, and a volume with room for the build and the margin
// takes it on every road.
TEST(NoSpace, theMarginIsCheckedAtTheSameChunkOnEveryRoad) {
    using Report = std::tuple<Phase, std::int64_t, std::int64_t, std::string>;
    struct Case {
        const char* name;
        const char* volume;           // tmpfs size
        std::int64_t chunks;          // of the big file, all but the last whole
        std::optional<int> refusedAt; // the big file's chunk refused; none: it installs
    };
    // The small files take a few pages. 80 MiB: the second chunk would leave less than the
    // margin. 120 MiB: the seventh; until then a far channel's window spools bodies ahead. 100
    // MiB: the fifth, and a spool that took all the window holds would fill the volume first.
    const Case cases[] = {
        {"80 MiB, two chunks", "80m", 2, 1},
        {"81 MiB, two chunks", "81m", 2, std::nullopt},
        {"120 MiB, seven chunks", "120m", 7, 6},
        {"121 MiB, seven chunks", "121m", 7, std::nullopt},
        {"100 MiB, twenty chunks", "100m", 20, 4},
    };
    const test::TempDir outside;
    const fs::path verifier = test::acceptingVerifier(outside.path());
    const test::Signer signer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Objects channel;
        const std::string big = test::pattern(c.chunks * chunkSize - 100, 9);
        test::publish(channel, signer, 1,
                      test::game({{"Contents/Resources/a.txt", test::pattern(3000, 1)},
                                  {"Contents/Resources/b.txt", test::pattern(5000, 2)},
                                  {"Contents/Resources/big.pak", big}}));
        std::vector<Report> runs[2];
        std::optional<Failure::Kind> failures[2];
        std::optional<std::int64_t> missing[2];
        for (const bool windowed : {false, true}) {
            SCOPED_TRACE(windowed ? "a far channel's window" : "one chunk after another");
            const test::Volume volume(test::Volume::tmpfs, c.volume);
            if (!volume.mounted())
                GTEST_SKIP() << volume.reason();
            const fs::path root = volume.path() / "data";
            const auto fetch = [&](std::string_view name, std::stop_token) {
                return Body(channel.at(std::string(name)));
            };
            // The volume's own figure: nothing is faked about the space.
            Updater::Options options;
            options.fetch = fetch;
            options.verifier = verifier;
            options.progress = [&](Phase phase, std::int64_t done, std::int64_t total,
                                   std::string_view filename) {
                if (phase == Phase::installing)
                    runs[windowed].emplace_back(phase, done, total, std::string(filename));
            };
            std::shared_ptr<test::FakeTransport::Log> log;
            if (windowed) {
                // The launcher's window, over a far channel.
                options.window =
                    transferWindow(Channel{}, Transfers::Settings{}, {},
                                   [&](const std::vector<Channel>&, int, int,
                                       std::int64_t) -> std::unique_ptr<Transport> {
                                       log = std::make_shared<test::FakeTransport::Log>();
                                       auto transport = std::make_unique<test::FakeTransport>(log);
                                       transport->answer = [&](const std::string& name) {
                                           return fetch(name, {});
                                       };
                                       transport->trip = std::chrono::milliseconds(40);
                                       return transport;
                                   });
            }
            const std::shared_ptr<Updater> updater =
                Updater::create(root, signer.publicKey(), std::move(options));
            failures[windowed] = test::failureOf([&] {
                try {
                    (void)updater->update();
                } catch (const NoSpace& refusal) {
                    missing[windowed] = refusal.missing();
                    EXPECT_EQ(refusal.folder(), root);
                    throw;
                }
            });
            if (c.refusedAt) {
                EXPECT_EQ(failures[windowed], Failure::noSpace);
                EXPECT_FALSE(fs::exists(root / "active"));
                // What the big file still needs from the refused chunk on, and the margin, less
                // what the volume had free then, as it has now: nothing is undone, and the
                // spool's files went with the run.
                const std::optional<std::int64_t> free = available(root);
                ASSERT_TRUE(free);
                EXPECT_EQ(missing[windowed], static_cast<std::int64_t>(big.size()) -
                                                 *c.refusedAt * chunkSize + spaceMargin - *free);
            } else {
                EXPECT_EQ(failures[windowed], std::nullopt);
                EXPECT_EQ(load(root / "A" / DataFolder::bundleName / "Contents/Resources/big.pak"),
                          Bytes(bytes(big).begin(), bytes(big).end()));
            }
            // The window did keep bodies ahead in the spool where the volume had room.
            if (windowed && c.chunks > 2) {
                const std::scoped_lock lock(log->mutex);
                EXPECT_NE(std::count(log->spooled.begin(), log->spooled.end(), true), 0);
            }
        }
        EXPECT_EQ(runs[0], runs[1]);
        EXPECT_EQ(missing[0], missing[1]);
        if (c.refusedAt) {
            // The last report is the chunk before the refused one, done.
            ASSERT_FALSE(runs[0].empty());
            const std::int64_t small =
                3000 + 5000 +
                static_cast<std::int64_t>(test::infoPlist.size() + test::gameProgram.size());
            EXPECT_EQ(std::get<1>(runs[0].back()), small + *c.refusedAt * chunkSize);
            EXPECT_EQ(std::get<3>(runs[0].back()), *c.refusedAt > 0 ? "big.pak" : "b.txt");
        }
    }
}

} // namespace
} // namespace velmora
