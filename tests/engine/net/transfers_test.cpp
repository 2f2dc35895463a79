#include "engine/net/https.h"
#include "engine/net/transfers.h"

#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/nospace.h"
#include "engine/format/digest.h"
#include "engine/format/frame_codec.h"
#include "engine/net/download.h"
#include "engine/store/folder.h"
#include "tests/support/fake_transport.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Fake = test::FakeTransport;
using test::bodyOf;

std::vector<std::string> objects(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i)
        names.push_back("objects/" + std::to_string(100 + i));
    return names;
}

class TransferWindow : public ::testing::Test {
  protected:
    Transfers::Settings settings(int connections) const {
        Transfers::Settings s;
        s.connections = connections;
        s.spool = std::make_shared<Spool>(Folder(spool_.path()), Spool::Free(), 0);
        return s;
    }
    std::shared_ptr<Fake::Log> log_ = std::make_shared<Fake::Log>();

  private:
    test::TempDir spool_;
};

TEST_F(TransferWindow, handsOutEveryBodyInOrderFetchingEachOnce) {
    using std::chrono::microseconds;
    struct Shape {
        int connections;
        int streams;
        std::optional<microseconds> trip; // what the transport measured
        int inFlight;                     // the most transfers under way at once
    };
    // A far channel's connections carry streams; until the channel has answered, one transfer
    // goes on each connection.
    const Shape shapes[] = {
        {1, 1, 40ms, 1},  {2, 1, 40ms, 2},  {8, 1, 40ms, 8}, {16, 1, 40ms, 16},
        {4, 3, 40ms, 12}, {8, 3, 40ms, 24}, {4, 3, {}, 4},   {4, 3, microseconds(0), 12}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.connections) + " × " + std::to_string(shape.streams) +
                     (shape.trip ? "" : ", nothing measured"));
        log_ = std::make_shared<Fake::Log>();
        const std::vector<std::string> names = objects(60);
        // Memory for the whole window: the first ones all start at once.
        Transfers::Settings s = settings(shape.connections);
        s.streams = shape.streams;
        s.memory = (shape.streams + 1) * shape.connections * bodyLimit;
        s.nearby = 0us; // memory, not nearness, is what this counts
        if (!shape.trip)
            s.nearby = 2ms;
        auto fake = std::make_unique<Fake>(log_);
        fake->trip = shape.trip;
        Transfers transfers(std::move(fake), names, s, {});
        for (const std::string& name : names)
            EXPECT_EQ(text(transfers.take(name, {}).bytes), bodyOf(name));
        const std::scoped_lock lock(log_->mutex);
        EXPECT_EQ(log_->requested, names);
        EXPECT_EQ(log_->mostInFlight, static_cast<std::size_t>(shape.inFlight));
    }
}

// Near the channel one transfer receives a body as fast as the line carries it, so bodies beyond
// memory wait; unless each transfer is slow (a server's limit on each request), where they go to
// the spool as from afar, so that the line is kept full.
TEST_F(TransferWindow, bodiesBeyondMemorySpoolUnlessTheChannelIsNear) {
    using std::chrono::microseconds;
    struct Case {
        const char* name;
        std::optional<microseconds> trip;
        std::int64_t pace;   // bytes per second each transfer under way receives; 0: not known
        std::size_t started; // with memory for one chunk, eight connections
    };
    const Case cases[] = {
        {"nothing measured yet", std::nullopt, 0, 8},
        {"a long line", microseconds(40'000), 0, 8},
        {"this machine", microseconds(150), 0, 1},
        {"this machine, each transfer fast", microseconds(150), 1 << 30, 1},
        {"this machine, each transfer slow", microseconds(150), 512 << 10, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_ = std::make_shared<Fake::Log>();
        const std::vector<std::string> names = objects(40);
        auto fake = std::make_unique<Fake>(log_, std::set<std::size_t>{}, true); // nothing ends
        fake->trip = c.trip;
        fake->trickle = c.pace;
        Transfers transfers(std::move(fake), names, settings(8), {});
        std::stop_source stop;
        std::jthread stopper([&] {
            // Near, nothing more may start: the bound is how long the test looks for a fault,
            // long enough for a transfer's pace to count.
            const auto limit = Clock::now() + (c.started > 1 ? 5s : Transfers::paceSpan + 800ms);
            for (;;) {
                {
                    const std::scoped_lock lock(log_->mutex);
                    if (log_->requested.size() >= c.started && c.started > 1)
                        break;
                }
                if (Clock::now() > limit)
                    break;
                std::this_thread::sleep_for(5ms);
            }
            stop.request_stop();
        });
        EXPECT_THROW((void)transfers.take(names[0], stop.get_token()), Cancelled);
        stopper.join();
        const std::scoped_lock lock(log_->mutex);
        ASSERT_EQ(log_->requested.size(), c.started);
        const auto spooled = std::count(log_->spooled.begin(), log_->spooled.end(), true);
        EXPECT_EQ(spooled, static_cast<std::ptrdiff_t>(c.started - 1));
    }
}

// Memory counts each body by its size: many small ones fit where a chunk would. (No spool
// folder: the window waits for memory.)
TEST_F(TransferWindow, bodiesCountAgainstMemoryByTheirSize) {
    for (const std::int64_t size : {std::int64_t{4096}, bodyLimit}) {
        SCOPED_TRACE(size);
        log_ = std::make_shared<Fake::Log>();
        std::vector<ObjectRef> wanted;
        for (const std::string& name : objects(40))
            wanted.push_back({name, size});
        Transfers::Settings s = settings(8);
        s.spool.reset();
        Transfers transfers(std::make_unique<Fake>(log_), wanted, s, {});
        for (const ObjectRef& object : wanted)
            EXPECT_EQ(text(transfers.take(object.name, {}).bytes), bodyOf(object.name));
        const std::scoped_lock lock(log_->mutex);
        EXPECT_EQ(log_->mostInFlight, size == bodyLimit ? 1U : 8U);
        EXPECT_EQ(std::count(log_->spooled.begin(), log_->spooled.end(), true), 0);
    }
}

TEST_F(TransferWindow, handsOutTheChunkAFrameYieldsAndCountsItByThatChunk) {
    const auto chunkOf = [](char fill, std::int64_t length) {
        const std::string chunk(static_cast<std::size_t>(length), fill);
        return Bytes(bytes(chunk).begin(), bytes(chunk).end());
    };
    struct Row {
        const char* what;
        Bytes frame;         // what the channel answers
        std::int64_t yields; // what the run expects of it
        Bytes handedOut;
    };
    const Bytes a = chunkOf('a', bodyLimit);
    const Bytes b = chunkOf('b', bodyLimit);
    const Bytes shorter = chunkOf('c', bodyLimit - 1);
    const std::vector<Row> rows = {
        {"a frame of its chunk", frameOf(a, 1), bodyLimit, a},
        {"a frame of one byte less, as it came", frameOf(shorter, 1), bodyLimit,
         frameOf(shorter, 1)},
        {"not zstd, as it came", chunkOf('z', 100), bodyLimit, chunkOf('z', 100)},
        // Which chunk it is, is the digest's to prove.
        {"a frame of other bytes", frameOf(b, 1), bodyLimit, b},
        {"a frame of its small chunk", frameOf(chunkOf('d', 5000), 1), 5000, chunkOf('d', 5000)},
    };
    std::vector<ObjectRef> wanted;
    std::map<std::string, Bytes> channel;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string name = "objects/" + std::to_string(100 + i) + ".zst";
        wanted.push_back(
            {name, static_cast<std::int64_t>(rows[i].frame.size()), 0, rows[i].yields});
        channel[name] = rows[i].frame;
    }
    Transfers::Settings s = settings(8);
    s.spool.reset();
    auto fake = std::make_unique<Fake>(log_);
    fake->answer = [&](const std::string& name) { return Body(channel.at(name)); };
    Transfers transfers(std::move(fake), wanted, s, {});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        const Body body = transfers.take(wanted[i].name, {});
        EXPECT_TRUE(body.bytes == rows[i].handedOut);
        EXPECT_EQ(digest(rows[i].handedOut), body.digest);
    }
    const std::scoped_lock lock(log_->mutex);
    EXPECT_EQ(1U, log_->mostInFlight) << "each frame counts as the chunk it yields";
}

// Over a far line a transfer of a small object costs its round trip more than its bytes: the
// window goes as deep as it takes to cover what the line holds, within its depth, and spreads
// the streams over the connections; a run of large objects covers the line already and keeps
// connections × streams.
TEST_F(TransferWindow, goesDeepEnoughToCoverTheLineWithinItsBounds) {
    using namespace std::chrono;
    struct Row {
        const char* what;
        std::size_t count;
        std::int64_t size;
        std::size_t depth;
        std::size_t fewest; // the most in flight at once, at least
        std::size_t most;   // and at most
        int widest;         // streams a connection was let carry at most
    };
    const Row rows[] = {
        {"small objects", 400, 20'000, Transfers::defaultDepth, 100, Transfers::defaultDepth,
         static_cast<int>(Transfers::defaultDepth / 8)},
        {"small objects, a shallower bound", 400, 20'000, 40, 30, 40, 5},
        {"large objects", 40, 1'048'576, Transfers::defaultDepth, 24, 24, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        log_ = std::make_shared<Fake::Log>();
        std::vector<ObjectRef> wanted;
        for (const std::string& name : objects(row.count))
            wanted.push_back({name, row.size});
        Transfers::Settings s = settings(8);
        s.streams = 3;
        s.depth = row.depth;
        s.memory = 64 * 1024 * 1024;
        s.spool.reset();
        auto fake = std::make_unique<Fake>(log_);
        // 40 ms, 50 MB/s: the line holds 2 MB, a hundred of the small objects.
        fake->line = Fake::Line{40ms, 50'000'000};
        fake->trip = 40ms;
        fake->answer = [&](const std::string&) {
            return Body(Bytes(static_cast<std::size_t>(row.size)));
        };
        Transfers transfers(std::move(fake), wanted, s, {});
        for (const ObjectRef& object : wanted)
            EXPECT_EQ(static_cast<std::int64_t>(transfers.take(object.name, {}).bytes.size()),
                      row.size);
        const std::scoped_lock lock(log_->mutex);
        EXPECT_EQ(log_->requested.size(), row.count) << "each object once";
        EXPECT_GE(log_->mostInFlight, row.fewest);
        EXPECT_LE(log_->mostInFlight, row.most);
        EXPECT_EQ(log_->widest, row.widest);
    }
}

// While the body the run waits for is slow to come and every other one has ended, the window
// still requests as far beyond it as it may when deepest, not as far as the few left in flight
// would allow; the bytes requested bound a run of chunks, and a near or unknown channel keeps its
// own bound.
TEST_F(TransferWindow, aSlowBodyLeavesTheLookAheadWhole) {
    using std::chrono::microseconds;
    struct Row {
        const char* what;
        std::int64_t size;
        std::optional<microseconds> trip;
        std::size_t beyond; // requested from the slow one on, at 8 connections of 3 streams
    };
    constexpr std::size_t slow = 50; // the run takes those before it
    const Row rows[] = {
        {"small objects, far", 20'000, microseconds(40'000), Transfers::defaultDepth + 8},
        {"chunks, far: by their bytes", bodyLimit, microseconds(40'000), 24 + 8},
        {"small objects, near", 20'000, microseconds(150), 24 + 8},
        {"small objects, nothing measured", 20'000, std::nullopt, 8 + 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        log_ = std::make_shared<Fake::Log>();
        std::vector<ObjectRef> wanted;
        for (const std::string& name : objects(400))
            wanted.push_back({name, row.size});
        Transfers::Settings s = settings(8);
        s.streams = 3;
        auto fake = std::make_unique<Fake>(log_);
        fake->trip = row.trip;
        fake->held = {slow};
        Transfers transfers(std::move(fake), wanted, s, {});
        for (std::size_t i = 0; i < slow; ++i)
            (void)transfers.take(wanted[i].name, {});
        std::stop_source stop;
        std::jthread stopper([&] {
            // Once every request but the first has ended, the window has started all it may.
            const auto limit = Clock::now() + 5s;
            for (;;) {
                {
                    const std::scoped_lock lock(log_->mutex);
                    if ((!log_->requested.empty() &&
                         log_->ended.size() == log_->requested.size() - 1 &&
                         log_->requested.size() >= slow + row.beyond) ||
                        Clock::now() > limit)
                        break;
                }
                std::this_thread::sleep_for(5ms);
            }
            std::this_thread::sleep_for(100ms); // for a fault that starts more
            stop.request_stop();
        });
        EXPECT_THROW((void)transfers.take(wanted[slow].name, stop.get_token()), Cancelled);
        stopper.join();
        const std::scoped_lock lock(log_->mutex);
        EXPECT_EQ(log_->requested.size(), slow + row.beyond);
        const std::set<std::string> distinct(log_->requested.begin(), log_->requested.end());
        EXPECT_EQ(distinct.size(), log_->requested.size()) << "each object once";
    }
}

TEST_F(TransferWindow, theFirstFailureInOrderDecidesAndStopsTheWindowBehindIt) {
    struct Case {
        const char* name;
        std::set<std::size_t> failing; // request serial numbers
        std::size_t fails;             // the name whose take throws
    };
    // Requests go out in the names' order, so serial k is name k. Answers come newest first, so a
    // later failure is known before an earlier one.
    const Case cases[] = {
        {"first", {0}, 0},
        {"fourth", {3}, 3},
        {"an earlier of two, answered after the later", {5, 7}, 5},
        {"the last", {19}, 19},
    };
    for (const auto& [connections, streams] : {std::pair{4, 1}, {2, 3}})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(connections) + " × " +
                         std::to_string(streams));
            log_ = std::make_shared<Fake::Log>();
            const std::vector<std::string> names = objects(20);
            // One window: those in flight and one more for each connection.
            const std::size_t window = static_cast<std::size_t>(connections * (streams + 1));
            {
                Transfers::Settings s = settings(connections);
                s.streams = streams;
                auto fake = std::make_unique<Fake>(log_, c.failing);
                fake->trip = 40ms;
                Transfers transfers(std::move(fake), names, s, {});
                for (std::size_t i = 0; i < c.fails; ++i)
                    EXPECT_EQ(text(transfers.take(names[i], {}).bytes), bodyOf(names[i]));
                try {
                    (void)transfers.take(names[c.fails], {});
                    ADD_FAILURE() << "no failure";
                } catch (const std::runtime_error& error) {
                    EXPECT_EQ(error.what(), "failed " + names[c.fails]);
                }
            }
            const std::scoped_lock lock(log_->mutex);
            // Nothing was asked for twice, and nothing beyond one window past the failing name.
            const std::set<std::string> distinct(log_->requested.begin(), log_->requested.end());
            EXPECT_EQ(distinct.size(), log_->requested.size());
            EXPECT_LE(log_->requested.size(), c.fails + window);
            for (const std::string& name : log_->requested)
                EXPECT_LT(std::find(names.begin(), names.end(), name) - names.begin(),
                          static_cast<std::ptrdiff_t>(c.fails + window));
        }
}

TEST_F(TransferWindow, aStopEndsEveryTransferInFlightWithinASecond) {
    const std::vector<std::string> names = objects(30);
    std::stop_source stop;
    Transfers transfers(std::make_unique<Fake>(log_, std::set<std::size_t>{}, true), names,
                        settings(8), stop.get_token());
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto asked = Clock::now();
    EXPECT_THROW((void)transfers.take(names[0], stop.get_token()), Cancelled);
    stopper.join();
    const auto waited = Clock::now() - asked;
    EXPECT_LT(waited, 1200ms);
    // The window's thread abandons them; give it the second it is allowed.
    const auto limit = Clock::now() + 1s;
    for (;;) {
        {
            const std::scoped_lock lock(log_->mutex);
            if (log_->abandoned.size() == 8 || Clock::now() > limit)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        // Not held while the window is asked: its thread takes the fake's lock under its own.
        const std::scoped_lock lock(log_->mutex);
        EXPECT_EQ(log_->requested.size(), 8U);
        EXPECT_EQ(log_->abandoned.size(), 8U);
    }
    EXPECT_THROW((void)transfers.take(names[0], {}), Cancelled);
}

TEST_F(TransferWindow, endingTheWindowAbandonsWhatIsInFlight) {
    const std::vector<std::string> names = objects(30);
    {
        // Memory for all six: they start before anything is asked for.
        Transfers::Settings six = settings(6);
        six.memory = 6 * bodyLimit;
        Transfers transfers(std::make_unique<Fake>(log_, std::set<std::size_t>{}, true), names, six,
                            {});
        const auto limit = Clock::now() + 2s;
        while (Clock::now() < limit) {
            {
                const std::scoped_lock lock(log_->mutex);
                if (log_->requested.size() == 6)
                    break;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    const std::scoped_lock lock(log_->mutex);
    EXPECT_EQ(log_->requested.size(), 6U);
    EXPECT_EQ(log_->abandoned.size(), 6U);
}

TEST_F(TransferWindow, namesPassedOverAreDroppedAndOthersRefused) {
    const std::vector<std::string> names = objects(10);
    Transfers transfers(std::make_unique<Fake>(log_), names, settings(3), {});
    EXPECT_EQ(text(transfers.take(names[4], {}).bytes), bodyOf(names[4]));
    EXPECT_EQ(text(transfers.take(names[5], {}).bytes), bodyOf(names[5]));
    EXPECT_THROW((void)transfers.take(names[2], {}), std::logic_error);
    EXPECT_THROW((void)transfers.take("objects/unknown", {}), std::logic_error);
    EXPECT_EQ(text(transfers.take(names[9], {}).bytes), bodyOf(names[9]));
    // Nothing passed over was asked for after it was passed over, nor twice.
    const std::scoped_lock lock(log_->mutex);
    const std::set<std::string> distinct(log_->requested.begin(), log_->requested.end());
    EXPECT_EQ(distinct.size(), log_->requested.size());
}

TEST_F(TransferWindow, transfersPassedOverAreAbandoned) {
    const std::vector<std::string> names = objects(10);
    {
        Transfers::Settings two = settings(2);
        two.memory = 2 * bodyLimit; // both start before anything is asked for
        Transfers transfers(std::make_unique<Fake>(log_, std::set<std::size_t>{}, true), names, two,
                            {});
        // Nothing ever ends: once the first two are in flight, taking the fifth passes over them.
        for (const auto limit = Clock::now() + 2s; Clock::now() < limit;) {
            {
                const std::scoped_lock lock(log_->mutex);
                if (log_->requested.size() == 2)
                    break;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::stop_source stop;
        std::jthread stopper([&] {
            const auto limit = Clock::now() + 2s;
            for (;;) {
                {
                    const std::scoped_lock lock(log_->mutex);
                    if (log_->abandoned.size() >= 2 || Clock::now() > limit)
                        break;
                }
                std::this_thread::sleep_for(5ms);
            }
            stop.request_stop();
        });
        EXPECT_THROW((void)transfers.take(names[4], stop.get_token()), Cancelled);
    }
    const std::scoped_lock lock(log_->mutex);
    EXPECT_TRUE(log_->abandoned.contains(0));
    EXPECT_TRUE(log_->abandoned.contains(1));
    // The window went on from the name asked for, not from those passed over.
    EXPECT_EQ(std::count(log_->requested.begin(), log_->requested.end(), names[2]), 0);
    EXPECT_EQ(std::count(log_->requested.begin(), log_->requested.end(), names[4]), 1);
}

TEST_F(TransferWindow, refusesSettingsOutOfRange) {
    for (const int connections : {0, -1, maxConnections + 1}) {
        SCOPED_TRACE(connections);
        EXPECT_THROW(Transfers(std::make_unique<Fake>(log_), objects(2), settings(connections), {}),
                     std::invalid_argument);
    }
}

} // namespace
} // namespace velmora
