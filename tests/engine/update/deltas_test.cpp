#include "tests/engine/update/windowed.h"

#include "engine/base/bytes.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/format/digest.h"
#include "engine/format/frame_codec.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "engine/store/buffers.h"
#include "engine/store/data_folder.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Two builds of a game whose data.pak (three chunks, the last short) changes a little in each
// chunk, bytes shifted in the second; the second build lists deltas of data.pak's chunks against
// the first's. Each test runs one chunk at a time and through a window.
class Deltas : public test::WindowedUpdate {
  protected:
    static constexpr const char* pak = "Contents/Resources/data.pak";

    const std::string older = test::pattern(2 * chunkSize + 5000, 7);
    const std::string newer = [this] {
        std::string out = older;
        for (std::size_t at = 100; at < out.size(); at += static_cast<std::size_t>(chunkSize))
            out[at] = static_cast<char>(out[at] ^ 1);
        out.insert(static_cast<std::size_t>(chunkSize) + 1000, 40, 'v');
        out.resize(older.size());
        return out;
    }();

    static std::string_view chunk(const std::string& content, std::size_t k) {
        return std::string_view(content).substr(k * static_cast<std::size_t>(chunkSize),
                                                static_cast<std::size_t>(chunkSize));
    }
    static std::string nameOf(std::string_view bytesOf) {
        return objectName(digest(bytes(bytesOf)));
    }
    std::vector<test::File> build(const std::string& data,
                                  const std::vector<test::File>& more = {}) const {
        std::vector<test::File> files{game[0], game[1], {pak, data}};
        files.insert(files.end(), more.begin(), more.end());
        return files;
    }

    // A fresh data folder, and the Updater made anew with a window of connections when they are
    // more than one, else without one.
    void windowed(int connections) {
        empty();
        announced.clear();
        if (connections > 1)
            open(connections);
        else
            use({});
    }
    // A fresh data folder with build 1 installed (its frames on the channel), through a window
    // when connections is more than 1.
    void install(int connections) {
        windowed(connections);
        installed = publishFramed(1, build(older));
        (void)updater().update();
        forget();
        announced.clear();
    }

    // Publishes files as build with their frames, the file at path listing deltas.
    Bytes publishDeltas(std::int64_t number, const std::vector<test::File>& files,
                        const json& deltas, const std::string& path = pak) {
        (void)publishFramed(number, files);
        json listed =
            json::parse(text(Manifest::split(channel.at(std::string(manifestName)))->body));
        for (json& file : listed["files"])
            if (file["path"] == path)
                file["deltas"] = deltas;
        return publishBody(listed);
    }
    // The deltas of newer's three chunks: each against the chunk at its place in older, the
    // shifted two also against the chunk before it there.
    json deltasOfAfter() {
        return {test::delta(channel, chunk(newer, 0), 0, {chunk(older, 0)}),
                test::delta(channel, chunk(newer, 1), 1, {chunk(older, 0), chunk(older, 1)}),
                test::delta(channel, chunk(newer, 2), 2, {chunk(older, 1), chunk(older, 2)})};
    }
    [[nodiscard]] std::string deltaOf(std::size_t k, const json& deltas) const {
        return deltaName(digest(bytes(chunk(newer, k))),
                         deltas.at(k).at("reference").get<std::vector<std::string>>());
    }
    // The object that newer's chunk k is fetched as without a delta: its frame, where the
    // channel has one.
    [[nodiscard]] std::string frameOfAfter(std::size_t k) const {
        const std::string frame = frameName(digest(bytes(chunk(newer, k))));
        return channel.contains(frame) ? frame : objectName(digest(bytes(chunk(newer, k))));
    }
    // The objects the run fetched, in the order it took them: a window's fake transport answers
    // them out of order, so those it was told come in the order it was told them, after those
    // the run fetched on its own before it opened.
    [[nodiscard]] std::vector<std::string> fetched() const {
        std::vector<std::string> objects = objectsAsked();
        if (announced.empty())
            return objects;
        const std::vector<std::string>& told = announced.back();
        const auto turn = [&](const std::string& name) {
            const auto at = std::find(told.begin(), told.end(), name);
            return at == told.end() ? -1 : at - told.begin();
        };
        std::stable_sort(
            objects.begin(), objects.end(),
            [&](const std::string& a, const std::string& b) { return turn(a) < turn(b); });
        return objects;
    }
    [[nodiscard]] fs::path installedPak() const {
        return root() / "A" / DataFolder::bundleName / pak;
    }
    [[nodiscard]] fs::path updatedPak() const {
        return root() / "B" / DataFolder::bundleName / pak;
    }

    Bytes installed; // the signed manifest of build 1, as install() published it
};

TEST_F(Deltas, fetchesEachChangedChunkAsItsDeltaAgainstWhatIsInstalled) {
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        install(connections);
        const json deltas = deltasOfAfter();
        const Bytes manifest = publishDeltas(2, build(newer), deltas);
        EXPECT_EQ(updater().update(), root() / "B" / DataFolder::bundleName);
        EXPECT_EQ(fetched(), (std::vector<std::string>{deltaOf(0, deltas), deltaOf(1, deltas),
                                                       deltaOf(2, deltas)}));
        EXPECT_EQ(test::slurp(updatedPak()), newer);
        EXPECT_EQ(record(), recordOf('B', manifest));
    }
}

// Beside its reference, a run of deltas needs one chunk's buffer of the bodies' and no more: each
// delta is decoded once the writer is done with the chunk before, whether it came through a
// window or was fetched on its own. The second delta is one of a chunk that compresses to little
// against a short reference, so that it is in hand at once, while the writer still writes the
// first. The test's Reuse keeps every buffer given back: those held after the run are the most
// that were alive at once.
TEST_F(Deltas, decodesEachDeltaIntoTheBufferTheWriterGaveBack) {
    const std::string same(static_cast<std::size_t>(chunkSize), 'z');
    const std::string data = std::string(chunk(newer, 0)) + same + std::string(chunk(older, 2));
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        install(connections);
        const Bytes manifest =
            publishDeltas(2, build(data),
                          {test::delta(channel, chunk(newer, 0), 0, {chunk(older, 0)}),
                           test::delta(channel, same, 1, {chunk(older, 2)})});
        const Buffers::Reuse reuse(Buffers::chunks());
        EXPECT_EQ(updater().update(), root() / "B" / DataFolder::bundleName);
        EXPECT_EQ(record(), recordOf('B', manifest));
        EXPECT_EQ(test::slurp(updatedPak()), data);
        EXPECT_EQ(Buffers::chunks().held(), 1u);
    }
}

// A delta is fetched only when the player holds its whole reference; otherwise the next delta of
// the chunk whose reference it holds, else the chunk's frame, as without deltas.
TEST_F(Deltas, fallsBackToTheFrameWhereThePlayerLacksPartOfAReference) {
    // A chunk of no build the player has; beside a chunk that resembles the delta's own, so that
    // the delta is small enough to be listed.
    const std::string nowhere = test::pattern(4096, 99);
    struct Case {
        const char* name;
        bool damaged; // the installed data.pak's second chunk no longer holds its bytes
        // The deltas of newer's second chunk, each as the chunks of its reference.
        std::vector<std::vector<std::string_view>> second;
        int used; // the delta of the second chunk fetched, or -1 for its frame
    };
    const Case cases[] = {
        {"a reference held whole", false, {{chunk(older, 0), chunk(older, 1)}}, 0},
        {"a reference whose chunk is damaged where it is installed",
         true,
         {{chunk(older, 0), chunk(older, 1)}},
         -1},
        {"a reference naming a chunk of no build", false, {{nowhere, chunk(older, 1)}}, -1},
        {"the second delta, whose reference is held",
         false,
         {{nowhere, chunk(older, 1)}, {chunk(older, 1)}},
         1},
    };
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            install(connections);
            if (c.damaged) {
                std::fstream file(installedPak(), std::ios::in | std::ios::out | std::ios::binary);
                file.seekp(chunkSize + 10);
                file.put('x');
            }
            json deltas =
                json::array({test::delta(channel, chunk(newer, 0), 0, {chunk(older, 0)})});
            for (const auto& reference : c.second)
                deltas.push_back(test::delta(channel, chunk(newer, 1), 1, reference));
            (void)publishDeltas(2, build(newer), deltas);
            EXPECT_EQ(updater().update(), root() / "B" / DataFolder::bundleName);
            const std::string second =
                c.used < 0 ? frameOfAfter(1)
                           : deltaName(digest(bytes(chunk(newer, 1))),
                                       deltas.at(1 + static_cast<std::size_t>(c.used))
                                           .at("reference")
                                           .get<std::vector<std::string>>());
            EXPECT_EQ(fetched(),
                      (std::vector<std::string>{deltaOf(0, deltas), second, frameOfAfter(2)}));
            EXPECT_EQ(test::slurp(updatedPak()), newer);
        }
    }
}

// A delta that yields anything but its chunk is refused as a wrong object is: the chunks before
// it stay in place for the next run, which fetches from the refused one on once it is mended.
TEST_F(Deltas, refusesADeltaThatYieldsOtherBytes) {
    const std::string other = test::pattern(chunkSize, 8);
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        install(connections);
        const json deltas = deltasOfAfter();
        (void)publishDeltas(2, build(newer), deltas);
        const std::string second = deltaOf(1, deltas);
        const Bytes good = channel.at(second);
        const std::string reference = std::string(chunk(older, 0)) + std::string(chunk(older, 1));
        // Other bytes against the same reference, cut or padded to the listed length.
        Bytes wrong = frameOf(bytes(other.substr(0, chunk(newer, 1).size())), 3, bytes(reference));
        wrong.resize(good.size());
        struct Case {
            const char* name;
            Bytes body;
        };
        const Case cases[] = {
            {"one byte short", Bytes(good.begin(), good.end() - 1)},
            {"a delta of other bytes", wrong},
            {"not zstd", Bytes(good.size(), std::byte{7})},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(root() / "B");
            channel[second] = c.body;
            forget();
            EXPECT_EQ(test::failureOf([&] { (void)updater().update(); }), Failure::verification);
            EXPECT_EQ(record(), recordOf('A', installed));
            EXPECT_EQ(test::slurp(updatedPak()).substr(0, chunkSize), chunk(newer, 0));
        }
        channel[second] = good;
        forget();
        EXPECT_EQ(updater().update(), root() / "B" / DataFolder::bundleName);
        // The window may have received the third whole before the refusal, and put it in place.
        const std::vector<std::string> asked = fetched();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front(), second);
        if (connections == 1) {
            EXPECT_EQ(asked, (std::vector<std::string>{second, deltaOf(2, deltas)}));
        }
        EXPECT_EQ(test::slurp(updatedPak()), newer);
    }
}

// A reference may name a chunk of this very build, which the run puts in place before the delta's
// turn: fetched earlier in the run, as a delta itself or not. One at a later place is not held
// yet, and its delta is not fetched.
TEST_F(Deltas, decodesAgainstAChunkPutInPlaceEarlierInTheSameRun) {
    // The second half of newer's first chunk, a byte changed.
    const std::string moreAfter = [&] {
        std::string out(chunk(newer, 0).substr(static_cast<std::size_t>(chunkSize / 2)));
        out[10] = 'm';
        return out;
    }();
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        install(connections);
        // more.pak's delta names newer's first chunk, itself a delta against the installed build.
        json deltas = json::array({test::delta(channel, chunk(newer, 0), 0, {chunk(older, 0)})});
        (void)publishDeltas(2, build(newer, {{"Contents/Resources/more.pak", moreAfter}}), deltas);
        json listed =
            json::parse(text(Manifest::split(channel.at(std::string(manifestName)))->body));
        listed["files"][3]["deltas"] = {test::delta(channel, moreAfter, 0, {chunk(newer, 0)})};
        // And newer's third chunk against more.pak's, which comes after it: not held at its turn.
        listed["files"][2]["deltas"].push_back(
            test::delta(channel, chunk(newer, 2), 2, {moreAfter, chunk(older, 2)}));
        (void)publishBody(listed);
        EXPECT_EQ(updater().update(), root() / "B" / DataFolder::bundleName);
        EXPECT_EQ(fetched(),
                  (std::vector<std::string>{
                      deltaOf(0, deltas), frameOfAfter(1), frameOfAfter(2),
                      deltaName(digest(bytes(moreAfter)), {{digest(bytes(chunk(newer, 0)))}})}));
        EXPECT_EQ(test::slurp(updatedPak()), newer);
        EXPECT_EQ(
            test::slurp(root() / "B" / DataFolder::bundleName / "Contents/Resources/more.pak"),
            moreAfter);
    }
}

// A run stopped between two deltas: the next one proves the chunks in place and fetches only the
// deltas not yet put in place, against the installed build as before.
TEST_F(Deltas, resumesInTheMiddleOfTheDeltas) {
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        install(connections);
        const json deltas = deltasOfAfter();
        const Bytes manifest = publishDeltas(2, build(newer), deltas);
        std::stop_source stop;
        stopAt(deltaOf(1, deltas), stop);
        EXPECT_THROW((void)updater().update(stop.get_token()), Cancelled);
        EXPECT_EQ(record(), recordOf('A', installed));

        before = nullptr;
        forget();
        EXPECT_EQ(updater().update(), root() / "B" / DataFolder::bundleName);
        const std::vector<std::string> asked = fetched();
        const std::vector<std::string> rest{deltaOf(1, deltas), deltaOf(2, deltas)};
        if (connections == 1) {
            EXPECT_EQ(asked, rest);
        } else {
            // The window asks out of order: the stop may come before the first delta arrived,
            // and after the third; the deltas not received whole are fetched again, and no
            // frame.
            for (const std::string& name : asked)
                EXPECT_TRUE(name == deltaOf(0, deltas) || name == rest[0] || name == rest[1])
                    << name;
        }
        EXPECT_EQ(test::slurp(updatedPak()), newer);
        EXPECT_EQ(record(), recordOf('B', manifest));
    }
}

// Deltas cost a fresh install nothing: with no build to decode them against it fetches the
// frames. And a launcher that does not know the key (as one reads it: a key of a file it does
// not know) installs the same build from the same channel's frames.
TEST_F(Deltas, aFreshInstallAndAReaderWithoutTheKeyTakeTheFrames) {
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        windowed(connections);
        (void)publishDeltas(2, build(newer), deltasOfAfter());
        EXPECT_EQ(updater().update(), root() / "A" / DataFolder::bundleName);
        const std::vector<std::string> fresh = fetched();
        EXPECT_EQ(std::vector<std::string>(fresh.end() - 3, fresh.end()),
                  (std::vector<std::string>{frameOfAfter(0), frameOfAfter(1), frameOfAfter(2)}));
        EXPECT_EQ(test::slurp(installedPak()), newer);

        install(connections);
        (void)publishDeltas(2, build(newer), deltasOfAfter());
        json unknown =
            json::parse(text(Manifest::split(channel.at(std::string(manifestName)))->body));
        unknown["files"][2]["later"] = unknown["files"][2]["deltas"];
        unknown["files"][2].erase("deltas");
        (void)publishBody(unknown);
        EXPECT_EQ(updater().update(), root() / "B" / DataFolder::bundleName);
        EXPECT_EQ(fetched(),
                  (std::vector<std::string>{frameOfAfter(0), frameOfAfter(1), frameOfAfter(2)}));
        EXPECT_EQ(test::slurp(updatedPak()), newer);
    }
}

} // namespace
} // namespace velmora
