/*
 * Runs a whole update onto a small tmpfs volume that runs out of room at a different point in each
 * case, and checks that the update always ends in the no-space failure. A signed release is
 * published to an in-memory channel, the updater fetches it by name, and its data folder lies on
 * the volume. Afterwards neither the record nor its temporary file may remain.
 */
#include "failure.h"
#include "fixtures.h"
#include "store.h"
#include "updater.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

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
    // Kept off the volume under test, so that filling the volume cannot damage the verifier
    // script.
    const test::TempDir outside;
    test::write(outside / "verifier", "#!/bin/sh\nexit 0\n", true);
    const test::Signer signer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 256 KiB: the small files fit, the 1 MiB one does not.
        const test::Volume volume(test::Volume::tmpfs, "256k");
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        // Only the chunk case gets 1 MiB, four times the volume, and so runs out without fill().
        // At 20 KiB the other two fit, and only fill() can exhaust the room.
        const std::string big =
            test::pattern(c.full == Full::atTheChunk ? 1024 * 1024 : 20 * 1024, 4);
        test::Channel channel;
        test::publish(channel, signer, 1,
                      {{"Contents/Info.plist", std::string(test::infoPlist)},
                       {"Contents/MacOS/Velmora", "#!/bin/sh\n", true},
                       {"Contents/Resources/big", big}});

        const fs::path root = volume.path() / "data";
        // The volume is never asked: the writes themselves must notice that it is full.
        const std::shared_ptr<Updater> updater = Updater::create(
            root, signer.publicKey(),
            [&](std::string_view name, std::stop_token) { return channel.at(std::string(name)); },
            outside / "verifier", [](const fs::path&) { return std::optional<std::int64_t>(); });
        updater->progress = [&](Phase phase, std::int64_t done, std::int64_t total,
                                std::string_view) {
            // Waits for the last verifying step: filled any sooner, the volume would fail an
            // earlier write than the record's.
            if (c.full == Full::beforeTheSwitch && phase == Phase::verifying && done == total)
                volume.fill();
        };
        if (c.full == Full::fromTheStart)
            volume.fill();
        EXPECT_EQ(test::failureOf([&] { (void)updater->update(); }), Failure::noSpace);
        EXPECT_FALSE(fs::exists(root / "active"));
        EXPECT_FALSE(fs::exists(root / ".active.tmp"));
    }
}

} // namespace
} // namespace velmora
