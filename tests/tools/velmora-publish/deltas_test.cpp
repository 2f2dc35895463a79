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

#include <algorithm>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// content edited as a next build edits it: a byte changed in each 100,000, and 40 bytes
// inserted near its start, its size kept.
std::string edited(std::string content, char mark) {
    for (std::size_t at = 50; at < content.size(); at += 100'000)
        content[at] = mark;
    content.insert(1000, 40, mark);
    content.resize(content.size() - 40);
    return content;
}

class Deltas : public Publish {
  protected:
    const std::string data = pattern(chunkSize + 300'000, 41);
    const std::string library = pattern(200'000, 42);

    // Publishes the game with files as build number, frames and deltas at level 3.
    Ran publishAs(std::int64_t number, const std::vector<File>& files,
                  std::vector<std::string> extra = {}) {
        fs::remove_all(app);
        write(app, game());
        for (const File& file : files)
            write(app / file.path, file.content);
        extra.insert(extra.begin(), {"--quiet", "--compress", "--level", "3"});
        return build(number, extra);
    }
    [[nodiscard]] const Manifest::File& fileOf(const Manifest& manifest,
                                               const std::string& path) const {
        const auto found =
            std::find_if(manifest.files.begin(), manifest.files.end(),
                         [&](const Manifest::File& file) { return file.path == path; });
        EXPECT_NE(found, manifest.files.end()) << path;
        return *found;
    }
    // The bytes of a delta's reference, from the channel's objects.
    [[nodiscard]] Bytes referenceOf(const Manifest::Delta& delta) const {
        Bytes bytes;
        for (const std::string& chunk : delta.reference) {
            const Bytes object = load(channel / objectName(chunk));
            bytes.insert(bytes.end(), object.begin(), object.end());
        }
        return bytes;
    }
};

// Each chunk the build before lacks gets a delta against that build's chunks at the same place
// of the same file, or of the file named alike but for its digits; each is on the channel at its
// listed length and yields its chunk. The summary, cost and verify count and prove them.
TEST_F(Deltas, eachChangedChunkGetsADeltaAgainstTheBuildBefore) {
    const Ran first = publishAs(
        1, {{"Contents/Resources/data.bin", data}, {"Contents/Resources/libgame.so.1", library}});
    ASSERT_EQ(first.status, 0) << first.errText;
    const Manifest one = current();
    const Ran second = publishAs(2, {{"Contents/Resources/data.bin", edited(data, 'x')},
                                     {"Contents/Resources/libgame.so.2", edited(library, 'y')}});
    ASSERT_EQ(second.status, 0) << second.errText;
    const Manifest two = current();

    const Manifest::File& was = fileOf(one, "Contents/Resources/data.bin");
    const Manifest::File& is = fileOf(two, "Contents/Resources/data.bin");
    ASSERT_EQ(is.deltas.size(), 2u);
    const Manifest::File& renamed = fileOf(two, "Contents/Resources/libgame.so.2");
    ASSERT_EQ(renamed.deltas.size(), 1u);
    EXPECT_EQ(renamed.deltas[0].reference, fileOf(one, "Contents/Resources/libgame.so.1").chunks);
    std::int64_t bytes = 0;
    for (const Manifest::File* file : {&is, &renamed})
        for (const Manifest::Delta& delta : file->deltas) {
            SCOPED_TRACE(file->path + " " + std::to_string(delta.chunk));
            const auto k = static_cast<std::size_t>(delta.chunk);
            for (const std::string& chunk : delta.reference)
                EXPECT_TRUE(std::find(was.chunks.begin(), was.chunks.end(), chunk) !=
                                was.chunks.end() ||
                            file == &renamed);
            const Bytes object = load(channel / deltaName(file->chunks[k], delta.reference));
            EXPECT_EQ(static_cast<std::int64_t>(object.size()), delta.length);
            Bytes chunk;
            ASSERT_TRUE(chunkFrom(object, file->chunkRange(k).length, chunk, referenceOf(delta)));
            EXPECT_EQ(digest(chunk), file->chunks[k]);
            // Far below the frame it stands in for.
            EXPECT_LT(delta.length * 4,
                      file->frameLength(k) > 0 ? file->frameLength(k) : file->chunkRange(k).length);
            bytes += delta.length;
        }
    EXPECT_NE(second.out.find("deltas: 3 of " + std::to_string(bytes) + " bytes"),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("from build 1: 3 objects, " + std::to_string(bytes) + " bytes ("),
              std::string::npos)
        << second.out;
    const Ran cost = publish({"cost", channel.string()});
    EXPECT_NE(cost.out.find("from build 1: 3 objects, " + std::to_string(bytes) + " bytes ("),
              std::string::npos)
        << cost.out;
    EXPECT_NE(cost.out.find(" without deltas)\n"), std::string::npos) << cost.out;

    EXPECT_EQ(publish({"verify", "--key", key.string(), "--quiet", channel.string()}).status, 0);
    const fs::path delta = channel / deltaName(is.chunks[0], is.deltas[0].reference);
    Bytes damaged = load(delta);
    damaged[damaged.size() / 2] ^= std::byte{1};
    replaceFile(delta, damaged);
    const Ran refused = publish({"verify", "--key", key.string(), "--quiet", channel.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.errText.find(".zst is damaged"), std::string::npos) << refused.errText;
}

// Against several builds, highest first: a chunk both lack lists a delta against each, a
// launcher on either takes its own, and two builds with the same chunks there give one delta.
// Pruning a build takes the deltas only its manifest lists.
TEST_F(Deltas, deltasAgainstSeveralBuildsHighestFirstAndPrunedWithTheirBuild) {
    const std::string a1 = pattern(300'000, 43);
    const std::string b1 = pattern(300'000, 44);
    const std::string a2 = edited(a1, 'p');
    const std::string a3 = edited(a2, 'q');
    const std::string b3 = edited(b1, 'r');
    ASSERT_EQ(publishAs(1, {{"Contents/Resources/a", a1}, {"Contents/Resources/b", b1}}).status, 0);
    const Manifest one = current();
    ASSERT_EQ(publishAs(2, {{"Contents/Resources/a", a2}, {"Contents/Resources/b", b1}}).status, 0);
    const Manifest two = current();
    const Ran third = publishAs(3, {{"Contents/Resources/a", a3}, {"Contents/Resources/b", b3}},
                                {"--deltas", "2"});
    ASSERT_EQ(third.status, 0) << third.errText;
    const Manifest three = current();

    const Manifest::File& a = fileOf(three, "Contents/Resources/a");
    ASSERT_EQ(a.deltas.size(), 2u);
    EXPECT_EQ(a.deltas[0].reference, fileOf(two, "Contents/Resources/a").chunks);
    EXPECT_EQ(a.deltas[1].reference, fileOf(one, "Contents/Resources/a").chunks);
    const Manifest::File& b = fileOf(three, "Contents/Resources/b");
    ASSERT_EQ(b.deltas.size(), 1u);
    EXPECT_EQ(b.deltas[0].reference, fileOf(one, "Contents/Resources/b").chunks);
    const Ran cost = publish({"cost", channel.string()});
    EXPECT_NE(cost.out.find("from build 2: 2 objects, " +
                            std::to_string(a.deltas[0].length + b.deltas[0].length) + " bytes ("),
              std::string::npos)
        << cost.out;
    EXPECT_NE(cost.out.find("from build 1: 2 objects, " +
                            std::to_string(a.deltas[1].length + b.deltas[0].length) + " bytes ("),
              std::string::npos)
        << cost.out;

    // Build 2's own delta (against build 1) goes with builds/2.vlm; those current.vlm lists stay.
    const Manifest::File& a2file = fileOf(two, "Contents/Resources/a");
    ASSERT_EQ(a2file.deltas.size(), 1u);
    const fs::path only2 = channel / deltaName(a2file.chunks[0], a2file.deltas[0].reference);
    ASSERT_TRUE(fs::exists(only2));
    ASSERT_EQ(publish({"prune", channel.string(), "--keep", "1"}).status, 0);
    EXPECT_FALSE(fs::exists(only2));
    for (const Manifest::File* file : {&a, &b})
        for (const Manifest::Delta& delta : file->deltas)
            EXPECT_TRUE(
                fs::exists(channel / deltaName(file->chunks[static_cast<std::size_t>(delta.chunk)],
                                               delta.reference)));
    EXPECT_EQ(publish({"verify", "--key", key.string(), "--quiet", channel.string()}).status, 0);
}

// A chunk of the build before that a delta would be made against must be on the channel with
// the bytes its name digests; otherwise nothing is published, and the message says what to do.
TEST_F(Deltas, refusesAReferenceItCannotProve) {
    ASSERT_EQ(publishAs(1, {{"Contents/Resources/data.bin", data}}).status, 0);
    const Bytes served = load(channel / manifestName);
    const std::string first = fileOf(current(), "Contents/Resources/data.bin").chunks[0];
    const fs::path object = channel / objectName(first);
    const Bytes good = load(object);
    Bytes altered = good;
    altered[7] ^= std::byte{1};
    struct Case {
        const char* name;
        std::optional<Bytes> bytes; // nothing: missing
        const char* says;
    };
    const Case cases[] = {
        {"missing", std::nullopt, "is missing"},
        {"damaged", altered, "is damaged"},
        {"a byte short", Bytes(good.begin(), good.end() - 1), "is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(object);
        if (c.bytes)
            replaceFile(object, *c.bytes);
        const Ran refused = publishAs(2, {{"Contents/Resources/data.bin", edited(data, 'z')}});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.errText.find(objectName(first) + ", chunk 0 of " +
                                       "Contents/Resources/data.bin in build 1, " + c.says),
                  std::string::npos)
            << refused.errText;
        EXPECT_NE(refused.errText.find("--deltas 0"), std::string::npos) << refused.errText;
        EXPECT_EQ(load(channel / manifestName), served);
    }
    const Ran without =
        publishAs(2, {{"Contents/Resources/data.bin", edited(data, 'z')}}, {"--deltas", "0"});
    ASSERT_EQ(without.status, 0) << without.errText;
    EXPECT_TRUE(fileOf(current(), "Contents/Resources/data.bin").deltas.empty());
}

} // namespace
} // namespace velmora::test
