#include "tests/engine/update/windowed.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/format/digest.h"
#include "engine/format/frame_codec.h"
#include "engine/format/names.h"
#include "engine/net/transfers.h"
#include "engine/store/data_folder.h"
#include "engine/store/proofs.h"
#include "tests/support/fake_transport.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::Report;
using test::WindowedUpdate;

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
        EXPECT_EQ(test::slurp(root() / "B" / "Velmora.app" / "Contents/Resources/big.pak"),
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
    // once every chunk's origin is proved; a changed chunk whose turn comes before is fetched on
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
    EXPECT_EQ(test::slurp(root() / "B" / "Velmora.app" / "Contents/Archive/big.pak"),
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
                const std::string in = test::slurp(pack);
                ASSERT_GE(in.size(), k * chunkSize) << k;
                EXPECT_EQ(in.substr((k - 1) * chunkSize, chunkSize),
                          big.substr((k - 1) * chunkSize, chunkSize))
                    << "chunk " << k - 1 << " was not written when chunk " << k << " was taken";
            }
    };
    open(4);
    (void)updater().update();
    EXPECT_EQ(checked, chunks.size() - 1);
    EXPECT_EQ(test::slurp(pack), big);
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
            const std::string pack = test::slurp(bundle / "Contents/Resources/big.pak");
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
        EXPECT_EQ(test::slurp(bundle / "Contents/Resources/big.pak"), big);
        EXPECT_EQ(record(), recordOf('A', manifest));
    }
}

// Each chunk comes from the first place the player has it, on either road: in the installed
// build at any path and offset, or at an earlier place of the same build, so that only what is
// nowhere is fetched, each distinct object once, and the window is told each once.
TEST_F(WindowedUpdate, takesEachChunkFromWhereThePlayerHasItAndFetchesEachObjectOnce) {
    const std::string levels = test::pattern(2 * chunkSize, 11);
    const std::string music = test::pattern(chunkSize + 100, 12);
    const std::string fresh = test::pattern(chunkSize / 2, 13);
    std::vector<test::File> first = game;
    first.push_back({"Contents/Resources/levels/world.pak", levels});
    first.push_back({"Contents/Resources/music.ogg", music});
    const auto with = [&](const std::vector<test::File>& more, const char* without = nullptr) {
        std::vector<test::File> files;
        for (const test::File& file : first)
            if (!without || file.path != without)
                files.push_back(file);
        files.insert(files.end(), more.begin(), more.end());
        return files;
    };
    struct Row {
        const char* name;
        std::vector<test::File> second;
        std::set<std::string> fetched;
    };
    const std::string swapped = levels.substr(chunkSize) + levels.substr(0, chunkSize);
    const Row rows[] = {
        {"a folder renamed",
         with({{"Contents/Resources/stages/world.pak", levels}},
              "Contents/Resources/levels/world.pak"),
         {}},
        {"bytes that now stand at another path too",
         with({{"Contents/Resources/copy.pak", levels}}),
         {}},
        {"chunks moved within their file",
         with({{"Contents/Resources/levels/world.pak", swapped}},
              "Contents/Resources/levels/world.pak"),
         {}},
        {"a chunk the build lists twice",
         with({{"Contents/Resources/a.pak", fresh}, {"Contents/Resources/b.pak", fresh}}),
         {objectName(digest(bytes(fresh)))}},
    };
    for (const bool windowed : {false, true}) {
        SCOPED_TRACE(windowed ? "the window" : "one at a time");
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            empty();
            announced.clear();
            if (windowed)
                open(4);
            else
                use({});
            publish(1, first);
            (void)updater().update();
            forget();
            publish(2, row.second);
            EXPECT_EQ(updater().update(), root() / "B" / DataFolder::bundleName);
            const std::vector<std::string> asked = objectsAsked();
            EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), row.fetched);
            EXPECT_EQ(asked.size(), row.fetched.size()) << "an object fetched twice";
            if (windowed && !announced.empty()) {
                const std::vector<std::string>& told = announced.back();
                EXPECT_EQ(std::set<std::string>(told.begin(), told.end()).size(), told.size());
            }
            for (const test::File& file : row.second)
                EXPECT_EQ(test::slurp(root() / "B" / DataFolder::bundleName / file.path),
                          file.content)
                    << file.path;
        }
    }
}

// A build that replaces one an earlier run began in the slot takes what that run left there: a
// file at a path both builds have stays in place, one the new build has elsewhere is copied from
// where it was set aside, and nothing of it is fetched again. Once the build is in place, what
// was set aside goes.
TEST_F(WindowedUpdate, takesWhatAnotherBuildLeftInTheSlot) {
    const std::string base = test::pattern(chunkSize / 4, 21);
    const std::string maps = test::pattern(3 * chunkSize, 22);
    const std::string sounds = test::pattern(2 * chunkSize, 23);
    const std::string late = test::pattern(chunkSize / 2, 24);
    std::vector<test::File> first = game;
    first.push_back({"Contents/Resources/base.pak", base});
    publish(1, first);
    (void)updater().update();

    // Build 2 stops at its last file: the slot holds its maps and sounds.
    std::vector<test::File> second = first;
    second.push_back({"Contents/Resources/levels/maps.pak", maps});
    second.push_back({"Contents/Resources/sounds.pak", sounds});
    second.push_back({"Contents/Resources/late.pak", late});
    publish(2, second);
    channel.erase(objectName(digest(bytes(late))));
    EXPECT_EQ(test::failureOf([&] { (void)updater().update(); }), Failure::offline);

    // Build 3 moves the maps and keeps the sounds where they were.
    const std::string extra = test::pattern(chunkSize / 3, 25);
    std::vector<test::File> third = first;
    third.push_back({"Contents/Resources/stages/maps.pak", maps});
    third.push_back({"Contents/Resources/sounds.pak", sounds});
    third.push_back({"Contents/Resources/extra.pak", extra});
    publish(3, third);
    forget();
    EXPECT_EQ(updater().update(), root() / "B" / DataFolder::bundleName);
    EXPECT_EQ(objectsAsked(), std::vector<std::string>{objectName(digest(bytes(extra)))});
    for (const test::File& file : third)
        EXPECT_EQ(test::slurp(root() / "B" / DataFolder::bundleName / file.path), file.content)
            << file.path;
    EXPECT_FALSE(fs::exists(root() / "B" / DataFolder::previousName));
    EXPECT_FALSE(fs::exists(root() / "B" / DataFolder::bundleName / "Contents/Resources/levels"));
}

// A frame is taken only when it yields exactly its chunk from exactly its listed length; anything
// else is refused as a wrong plain object is, and nothing of it is written. Without a frame
// listed, or where frames are listed, a build installs from what the manifest names.
TEST_F(WindowedUpdate, takesAFrameOnlyWhenItYieldsExactlyItsChunk) {
    const std::string text(1 << 20, 'v');
    const std::string other(1 << 20, 'w');
    std::vector<test::File> files = game;
    files.push_back({"Contents/Resources/script.txt", text});
    const std::string name = digest(bytes(text));
    const Bytes frame = frameOf(bytes(text), 3);
    const auto framed = [&](std::int64_t listed) {
        nlohmann::json body = test::body(1, test::entries(files));
        body["files"].back()["packed"] = {listed};
        return body;
    };
    const auto longer = [&] {
        Bytes more = frame;
        more.push_back(std::byte{0});
        return more;
    };
    struct Row {
        const char* name;
        Bytes served;        // on the channel as the frame; empty: none there
        std::int64_t listed; // the frame's length in the manifest
        std::optional<Failure::Kind> failure;
    };
    const Bytes oneMore = frameOf(bytes(text + "v"), 3);
    const Bytes oneLess = frameOf(bytes(text.substr(1)), 3);
    const Bytes otherBytes = frameOf(bytes(other), 3);
    const Row rows[] = {
        {"the frame of the chunk", frame, static_cast<std::int64_t>(frame.size()), std::nullopt},
        {"a frame that yields one byte more", oneMore, static_cast<std::int64_t>(oneMore.size()),
         Failure::verification},
        {"a frame that yields one byte less", oneLess, static_cast<std::int64_t>(oneLess.size()),
         Failure::verification},
        {"a frame longer than listed", longer(), static_cast<std::int64_t>(frame.size()),
         Failure::verification},
        {"a frame of other bytes", otherBytes, static_cast<std::int64_t>(otherBytes.size()),
         Failure::verification},
        {"no frame on the channel", {}, static_cast<std::int64_t>(frame.size()), Failure::offline},
    };
    for (const bool windowed : {false, true}) {
        SCOPED_TRACE(windowed ? "the window" : "one at a time");
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            empty();
            if (windowed)
                open(4);
            else
                use({});
            channel.clear();
            (void)test::publish(channel, test::Signer(), 1, files); // the plain objects
            if (row.served.empty())
                channel.erase(frameName(name));
            else
                channel[frameName(name)] = row.served;
            publishBody(framed(row.listed));
            EXPECT_EQ(test::failureOf([&] { (void)updater().update(); }), row.failure);
            const std::vector<std::string> asked = objectsAsked();
            EXPECT_EQ(std::count(asked.begin(), asked.end(), frameName(name)), 1);
            EXPECT_EQ(std::count(asked.begin(), asked.end(), objectName(name)), 0);
            const std::string placed = test::slurp(root() / "A" / DataFolder::bundleName /
                                                   "Contents/Resources/script.txt");
            EXPECT_EQ(placed == text, !row.failure);
            EXPECT_TRUE(placed.empty() || placed == text) << "bytes written that were not proved";
        }
    }
}

TEST_F(WindowedUpdate, putsSpooledBodiesInPlaceOnlyOnceProvedAndGivesTheirRoomBack) {
    // With no memory for bodies, every one but the first in memory goes to the spool, and the
    // run puts it in place from there: a chunk as it is, a frame decompressed.
    std::vector<test::File> files = game;
    files.push_back({"Contents/Resources/big.pak", test::pattern(2 * chunkSize + 4097, 5)});
    files.push_back({"Contents/Resources/a.dat", test::pattern(70'000, 6)});
    files.push_back({"Contents/Resources/b.dat", test::pattern(3'000, 7)});
    const std::string second = files[4].content.substr(chunkSize, chunkSize); // of big.pak
    struct Row {
        const char* name;
        bool framed;        // published with the chunks' frames
        std::string served; // on the channel as the second chunk of big.pak; empty: that chunk
    };
    std::string changed = second;
    changed[100] ^= 1;
    const Row rows[] = {
        {"the chunks", false, {}},
        {"the chunks' frames", true, {}},
        {"a chunk of other bytes of its length", false, changed},
        {"a chunk cut short", false, second.substr(0, chunkSize - 1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        empty();
        spools.clear();
        open(4, true, 0);
        if (row.framed)
            (void)publishFramed(1, files);
        else
            (void)publish(1, files);
        const bool spoiled = !row.served.empty();
        if (spoiled) {
            const std::span<const std::byte> served = bytes(row.served);
            channel[objectName(digest(bytes(second)))] = Bytes(served.begin(), served.end());
        }
        EXPECT_EQ(test::failureOf([&] { (void)updater().update(); }),
                  spoiled ? std::optional(Failure::verification) : std::nullopt);
        ASSERT_NE(log, nullptr);
        {
            const std::scoped_lock lock(log->mutex);
            EXPECT_GE(std::count(log->spooled.begin(), log->spooled.end(), true), 3);
        }
        const fs::path bundle = root() / "A" / DataFolder::bundleName;
        if (!spoiled)
            for (const test::File& file : files)
                EXPECT_EQ(test::slurp(bundle / file.path), file.content) << file.path;
        else
            EXPECT_TRUE(test::slurp(bundle / files[4].path).substr(chunkSize, row.served.size()) !=
                        row.served)
                << "bytes written that were not proved";
        // Every spooled file was closed once its body was in place or dropped.
        ASSERT_EQ(spools.size(), 1U);
        EXPECT_EQ(spools[0]->held(), 0);
    }
}

} // namespace
} // namespace velmora
