#include "tests/tools/velmora-publish/publish.h"

#include "engine/base/posix.h"
#include "engine/format/digest.h"
#include "engine/format/frame_codec.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// A chunk that zstd makes much smaller, and one that it cannot.
const std::string text = std::string(3 * 1024 * 1024, 't') + "the end";
const std::string noise = pattern(1024 * 1024, 31);

// With --compress a chunk that its frame makes enough smaller gets the frame beside its object,
// listed in the manifest; one that does not, and a build without --compress, lists none. verify
// proves every frame, prune removes a frame with its chunk, and cost tells what each kept build's
// players download, frames counted as fetched.
TEST_F(Publish, framesGoBesideTheirChunksAndCountAsWhatPlayersDownload) {
    write(app, game());
    write(app / "Contents/Resources/script.txt", text);
    write(app / "Contents/Resources/noise.bin", noise);
    const Ran plain = build(1);
    ASSERT_EQ(plain.status, 0) << plain.errText;
    EXPECT_EQ(plain.out.find("frames:"), std::string::npos);
    for (const Manifest::File& file : current().files)
        EXPECT_TRUE(file.frameLengths.empty()) << file.path;

    write(app / "Contents/Resources/more.txt", text + "and more");
    const Ran compressed = build(2, {"--compress", "--level", "3"});
    ASSERT_EQ(compressed.status, 0) << compressed.errText;
    const Manifest manifest = current();
    std::int64_t frameBytes = 0;
    std::int64_t chunkBytes = 0;
    std::int64_t framed = 0;
    for (const Manifest::File& file : manifest.files) {
        SCOPED_TRACE(file.path);
        if (file.path.ends_with(".txt")) {
            EXPECT_EQ(file.frameLengths.size(), file.chunks.size());
        }
        if (file.path.ends_with(".bin")) {
            EXPECT_TRUE(file.frameLengths.empty());
        }
        for (std::size_t k = 0; k < file.frameLengths.size(); ++k) {
            if (file.frameLengths[k] == 0)
                continue;
            ++framed;
            const Bytes frame = load(channel / frameName(file.chunks[k]));
            EXPECT_EQ(static_cast<std::int64_t>(frame.size()), file.frameLengths[k]);
            Bytes chunk;
            ASSERT_TRUE(chunkFrom(frame, file.chunkRange(k).length, chunk));
            EXPECT_EQ(digest(chunk), file.chunks[k]);
            frameBytes += file.frameLengths[k];
            chunkBytes += file.chunkRange(k).length;
        }
    }
    EXPECT_NE(compressed.out.find("frames: " + std::to_string(framed) + " chunks of " +
                                  std::to_string(chunkBytes) + " bytes as " +
                                  std::to_string(frameBytes) + " bytes"),
              std::string::npos)
        << compressed.out;
    // A player on build 1 has every other chunk: only more.txt's frame is new.
    std::int64_t moreFrame = 0;
    std::string moreChunk;
    for (const Manifest::File& file : manifest.files)
        if (file.path == "Contents/Resources/more.txt") {
            moreFrame = file.frameLengths.at(0);
            moreChunk = file.chunks.at(0);
        }
    EXPECT_NE(compressed.out.find("from build 1: 1 objects, " + std::to_string(moreFrame) +
                                  " bytes to download"),
              std::string::npos)
        << compressed.out;

    const Ran cost = publish({"cost", channel.string()});
    ASSERT_EQ(cost.status, 0) << cost.errText;
    std::int64_t fresh = 0;
    std::int64_t objects = 0;
    for (const Manifest::File& file : manifest.files)
        for (std::size_t k = 0; k < file.chunks.size(); ++k, ++objects)
            fresh += file.frameLength(k) > 0 ? file.frameLength(k) : file.chunkRange(k).length;
    EXPECT_EQ(cost.out, "from build 1: 1 objects, " + std::to_string(moreFrame) +
                            " bytes\nfresh install: " + std::to_string(objects) + " objects, " +
                            std::to_string(fresh) + " bytes\n");

    EXPECT_EQ(publish({"verify", "--key", key.string(), "--quiet", channel.string()}).status, 0);
    const fs::path frame = channel / frameName(moreChunk);
    const Bytes kept = load(frame);
    Bytes damaged = kept;
    damaged.back() ^= std::byte{1};
    replaceFile(frame, damaged);
    const Ran refused = publish({"verify", "--key", key.string(), "--quiet", channel.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.errText.find(".zst is damaged"), std::string::npos) << refused.errText;
    replaceFile(frame, kept);

    // Build 3 drops more.txt: once only build 3 is kept, its chunk and its frame go.
    fs::remove(app / "Contents/Resources/more.txt");
    ASSERT_EQ(build(3, {"--compress", "--level", "3"}).status, 0);
    ASSERT_EQ(publish({"prune", channel.string(), "--keep", "1"}).status, 0);
    EXPECT_FALSE(fs::exists(frame));
    EXPECT_FALSE(fs::exists(channel / objectName(moreChunk)));
    const Manifest third = current();
    for (const Manifest::File& file : third.files)
        for (std::size_t k = 0; k < file.frameLengths.size(); ++k)
            if (file.frameLengths[k] > 0) {
                EXPECT_TRUE(fs::exists(channel / frameName(file.chunks[k]))) << file.path;
            }
}

TEST_F(Publish, aLevelAndDeltasGoWithCompressAndStayWithinTheirBounds) {
    write(app, game());
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"--level", "3"},
          std::vector<std::string>{"--compress", "--level", "0"},
          std::vector<std::string>{"--compress", "--level", "20"},
          std::vector<std::string>{"--deltas", "1"},
          std::vector<std::string>{"--compress", "--deltas", "9"},
          std::vector<std::string>{"--compress", "--deltas", "-1"}}) {
        const Ran ran = build(1, wrong);
        EXPECT_EQ(ran.status, 2) << ran.errText;
    }
    EXPECT_FALSE(fs::exists(channel / manifestName));
}

} // namespace
} // namespace velmora::test
