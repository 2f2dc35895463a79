#include "engine/net/https.h"
#include "engine/net/transfers.h"

#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/nospace.h"
#include "engine/format/digest.h"
#include "engine/format/packed.h"
#include "engine/net/download.h"
#include "engine/store/folder.h"
#include "tests/support/fake_transport.h"
#include "tests/support/fixtures.h"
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

// The transfers beyond memory go to the spool to keep the line busy, unless the channel is near:
// there one transfer receives a large body as fast as the line allows, and the others wait for
// memory instead.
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
        {"a frame of its chunk", pack(a, 1), bodyLimit, a},
        {"a frame of one byte less, as it came", pack(shorter, 1), bodyLimit, pack(shorter, 1)},
        {"not zstd, as it came", chunkOf('z', 100), bodyLimit, chunkOf('z', 100)},
        // Which chunk it is, is the digest's to prove.
        {"a frame of other bytes", pack(b, 1), bodyLimit, b},
        {"a frame of its small chunk", pack(chunkOf('d', 5000), 1), 5000, chunkOf('d', 5000)},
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
    const std::scoped_lock lock(log_->mutex);
    EXPECT_EQ(log_->requested.size(), 8U);
    EXPECT_EQ(log_->abandoned.size(), 8U);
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
    for (const int connections : {0, -1, Transfers::maxConnections + 1}) {
        SCOPED_TRACE(connections);
        EXPECT_THROW(Transfers(std::make_unique<Fake>(log_), objects(2), settings(connections), {}),
                     std::invalid_argument);
    }
}

TEST(TransferSettings, readsWhatAPlayerWrites) {
    struct Case {
        std::string_view text;
        std::optional<int> connections;
        std::optional<std::int64_t> rate;
    };
    const Case cases[] = {
        {"1", 1, std::nullopt},
        {"16", 16, std::nullopt},
        {"1024", std::nullopt, 1024},
        {"5M", std::nullopt, 5 << 20},
        {"500k", std::nullopt, 500 << 10},
        {"2G", std::nullopt, std::int64_t{2} << 30},
        {"1024G", std::nullopt, std::int64_t{1} << 40},
        {"0", std::nullopt, std::nullopt},
        {"17", std::nullopt, std::nullopt},
        {"1023", std::nullopt, std::nullopt},
        {"1025G", std::nullopt, std::nullopt},
        {"-5M", std::nullopt, std::nullopt},
        {"5X", std::nullopt, std::nullopt},
        {"5MB", std::nullopt, std::nullopt},
        {"M", std::nullopt, std::nullopt},
        {" 8", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseConnections(c.text), c.connections);
        EXPECT_EQ(parseRate(c.text), c.rate);
    }
}

// The window over the real transport, against nginx.
class TransfersOverHttps : public ::testing::Test {
  protected:
    void SetUp() override {
        VELMORA_REQUIRE_NGINX();
        // After five requests on a connection nginx answers with "Connection: close".
        server_ = std::make_unique<test::Nginx>(
            channelFolder_.path(), "location /short/ { alias @FILES@/; keepalive_requests 5; }");
        for (std::size_t i = 0; i < names_.size(); ++i)
            names_[i] = "f" + std::to_string(i);
        fill(*server_);
    }

    // The body of the i-th name: about 100 KB, each of its own length and content.
    static std::string body(std::size_t i) {
        return test::pattern(100'000 + static_cast<std::int64_t>(i), static_cast<unsigned>(i));
    }

    void fill(const test::Nginx& server) const {
        for (std::size_t i = 0; i < names_.size(); ++i)
            std::ofstream(server.files() / names_[i], std::ios::binary) << body(i);
    }

    // A second server with the same files that offers HTTP/2; extra goes into its server block.
    std::unique_ptr<test::Nginx> http2(const std::string& extra = {}) const {
        auto server = std::make_unique<test::Nginx>(channelFolder_.path(), extra, true);
        fill(*server);
        return server;
    }

    Channel channel(std::string_view location) const { return channel(*server_, location); }
    static Channel channel(const test::Nginx& server, std::string_view location) {
        Channel c;
        c.base = server.url(location);
        c.ca = server.ca();
        return c;
    }

    // Takes every name in order and checks its body.
    void takeAll(Transfers& transfers) const {
        for (std::size_t i = 0; i < names_.size(); ++i)
            EXPECT_EQ(text(transfers.take(names_[i], {}).bytes), body(i));
    }

    // The requests logged from before on: every name asked once and answered whole, over
    // protocol, on a number of connections within [fewest, most].
    void expectEachOnce(const test::Nginx& server, std::size_t before, const char* protocol,
                        std::size_t fewest, std::size_t most) const {
        const std::vector<test::Nginx::Request> log = server.log();
        std::set<std::int64_t> used;
        std::map<std::string, int> asked;
        for (std::size_t i = before; i < log.size(); ++i) {
            EXPECT_EQ(log[i].status, 200) << log[i].path;
            EXPECT_EQ(log[i].protocol, protocol) << log[i].path;
            used.insert(log[i].connection);
            ++asked[log[i].path];
        }
        EXPECT_EQ(asked.size(), names_.size());
        for (const auto& [path, count] : asked)
            EXPECT_EQ(count, 1) << path;
        EXPECT_GE(used.size(), fewest);
        EXPECT_LE(used.size(), most);
    }
    // Every request logged answered whole, over protocol, each name asked twice.
    void expectEachTwice(const test::Nginx& server, const char* protocol) const {
        std::map<std::string, int> asked;
        for (const test::Nginx::Request& request : server.log()) {
            EXPECT_EQ(request.status, 200) << request.path;
            EXPECT_EQ(request.protocol, protocol) << request.path;
            ++asked[request.path];
        }
        EXPECT_EQ(asked.size(), names_.size());
        for (const auto& [path, count] : asked)
            EXPECT_EQ(count, 2) << path;
    }

    // As over a long line: nginx on this machine answers at once, but the spool is what is tried.
    Transfers::Settings settings() const {
        Transfers::Settings s;
        s.connections = connections;
        s.spool = std::make_shared<Spool>(Folder(spool_.path()), Spool::Free(), 0);
        s.nearby = std::chrono::microseconds(0);
        return s;
    }

    static constexpr int connections = 4;
    std::vector<std::string> names_ = std::vector<std::string>(30);
    std::unique_ptr<test::Nginx> server_;

    test::TempDir channelFolder_;

  private:
    test::TempDir spool_;
};

TEST_F(TransfersOverHttps, fetchesEachObjectOnceOverConnectionsKeptForTheWholeWindow) {
    struct Case {
        const char* location;
        int streams;
        std::size_t fewestConnections;
        std::size_t mostConnections;
    };
    // /files/ keeps a connection for every request; /short/ closes each after its fifth, and the
    // window goes on over new ones. This server has no HTTP/2: streams asked for get HTTP/1.1
    // connections, and the transfers beyond them wait for one.
    for (const Case& c : {Case{"/files/", 1, 1, connections}, Case{"/short/", 1, 30 / 5, 30},
                          Case{"/files/", 3, 1, connections}}) {
        SCOPED_TRACE(std::string(c.location) + " streams " + std::to_string(c.streams));
        const std::size_t before = server_->log().size();
        {
            Transfers::Settings s = settings();
            s.streams = c.streams;
            Transfers transfers(https(channel(c.location), connections, c.streams), names_, s, {});
            takeAll(transfers);
        }
        expectEachOnce(*server_, before, "HTTP/1.1", c.fewestConnections, c.mostConnections);
    }
}

// Over HTTP/2 each connection carries several transfers as streams. A server that ends a
// connection after five of them (a GOAWAY: the streams opened beyond are refused, never
// answered) costs the window new connections, not an object.
// A window that asks for more streams than the server allows at once (as a deeper one does) has
// the rest wait in libcurl for their turn. Before a new connection has the server's limit, libcurl
// may open more streams on it than the limit; the server refuses those, and libcurl then gives the
// connection up once the two it allows have ended and asks again on a new one: never more than
// `connections` at once, but more over the run, each carrying two objects or more.
TEST_F(TransfersOverHttps, overHttp2ConnectionsCarryStreamsAndOutliveTheirEnd) {
    struct Case {
        const char* extra;
        int streams;
        std::size_t fewestConnections;
        std::size_t mostConnections;
    };
    for (const Case& c : {Case{"", 3, 1, connections}, Case{"keepalive_requests 5;", 3, 30 / 5, 30},
                          Case{"http2_max_concurrent_streams 2;", Transfers::maxStreams, 1,
                               30 / 2 + connections}}) {
        SCOPED_TRACE(c.extra);
        const std::unique_ptr<test::Nginx> server = http2(c.extra);
        {
            Transfers::Settings s = settings();
            s.streams = c.streams;
            Transfers transfers(https(channel(*server, "/files/"), connections, c.streams), names_,
                                s, {});
            takeAll(transfers);
        }
        expectEachOnce(*server, 0, "HTTP/2.0", c.fewestConnections, c.mostConnections);
    }
}

// Servers as deployments run them: connections closed after a short idle time or a few requests,
// each request held to a rate of its own, one HTTP/2 stream at a time. None of that fails an
// object, over HTTP/1.1 or HTTP/2, through the window or one object at a time. Where connections
// are closed when idle, the run takes nothing for longer than that after its first object, so
// that every connection sits idle until the server has closed it (the window starts nothing while
// the bodies it has wait to be taken), and then goes on.
TEST_F(TransfersOverHttps, everyObjectArrivesWhateverTheServerDoesWithItsConnections) {
    struct Case {
        const char* name;
        const char* settings; // of the server block
        bool idles;           // the run waits past the server's idle time after its first object
    };
    const Case cases[] = {
        {"closed when idle", "keepalive_timeout 1s;", true},
        {"closed after two requests", "keepalive_requests 2;", false},
        {"a rate for each request", "limit_rate 8m;", false},
        {"one stream at a time", "http2_max_concurrent_streams 1;", false},
        {"all of them",
         "keepalive_timeout 1s; keepalive_requests 2; limit_rate 8m; "
         "http2_max_concurrent_streams 1;",
         false},
    };
    constexpr int many = 8;
    const auto pause = [](const Case& c, std::size_t taken) {
        if (c.idles && taken == 1)
            std::this_thread::sleep_for(1600ms);
    };
    for (const Case& c : cases) {
        for (const bool multiplexed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (multiplexed ? ", HTTP/2" : ", HTTP/1.1"));
            auto server =
                std::make_unique<test::Nginx>(channelFolder_.path(), c.settings, multiplexed);
            fill(*server);
            {
                SCOPED_TRACE("the window");
                const int streams = multiplexed ? 3 : 1;
                Transfers::Settings s = settings();
                s.connections = many;
                s.streams = streams;
                Transfers transfers(https(channel(*server, "/files/"), many, streams), names_, s,
                                    {});
                for (std::size_t i = 0; i < names_.size(); ++i) {
                    pause(c, i);
                    EXPECT_NO_THROW(EXPECT_EQ(text(transfers.take(names_[i], {}).bytes), body(i)))
                        << names_[i];
                }
            }
            {
                SCOPED_TRACE("one at a time");
                // A thread of its own: download() keeps its connection for the thread.
                std::jthread([&] {
                    for (std::size_t i = 0; i < names_.size(); ++i) {
                        pause(c, i);
                        EXPECT_NO_THROW(EXPECT_EQ(
                            text(download(channel(*server, "/files/"), names_[i], {}).bytes),
                            body(i)))
                            << names_[i];
                    }
                }).join();
            }
            expectEachTwice(*server, multiplexed ? "HTTP/2.0" : "HTTP/1.1");
        }
    }
}

// Near the channel (here: any answer within a second) the transfers after the first answer take
// HTTP/1.1 connections: streams only help over long round trips.
TEST_F(TransfersOverHttps, nearTheChannelTransfersLeaveStreamsForConnectionsOfTheirOwn) {
    constexpr int streams = 3;
    const std::unique_ptr<test::Nginx> server = http2();
    {
        Transfers::Settings s = settings();
        s.streams = streams;
        s.nearby = 1s;
        Transfers transfers(https(channel(*server, "/files/"), connections, streams), names_, s,
                            {});
        takeAll(transfers);
    }
    std::map<std::string, std::size_t> protocols;
    for (const test::Nginx::Request& request : server->log())
        ++protocols[request.protocol];
    // Only the first transfers, started before any answer, went as streams.
    EXPECT_LE(protocols["HTTP/2.0"], static_cast<std::size_t>(connections * streams));
    EXPECT_GE(protocols["HTTP/1.1"], names_.size() - connections * streams);
}

TEST_F(TransfersOverHttps, measuresTheRoundTripFromItsAnswers) {
    const std::unique_ptr<Transfers::Transport> transport = https(channel("/files/"), 1);
    EXPECT_EQ(transport->roundTrip(), std::nullopt);
    transport->start(0, names_[0], 0, {}, Transfers::Reach::unknown);
    std::vector<Transfers::Transport::Ended> ended;
    for (const auto limit = Clock::now() + 10s; ended.empty() && Clock::now() < limit;)
        ended = transport->poll(100ms);
    ASSERT_EQ(ended.size(), 1U);
    ASSERT_FALSE(ended[0].error);
    const auto trip = transport->roundTrip();
    ASSERT_TRUE(trip);
    EXPECT_GE(trip->count(), 0);
    EXPECT_LT(*trip, 10s);
}

// A spool on a full volume is the no-space refusal, as any other write of the update.
TEST_F(TransfersOverHttps, aFullSpoolIsNoSpace) {
    const test::Volume volume(test::Volume::tmpfs, "256k");
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    volume.fill();
    Transfers::Settings s = settings();
    // Without a figure of the volume: the write itself finds it full.
    s.spool = std::make_shared<Spool>(Folder(volume.path()), Spool::Free(), 0);
    s.memory = 0; // one body in memory, every other one spooled
    // Slow enough (100 KB at 256 KiB/s) that the run waits for the first body while the
    // others start.
    Transfers transfers(https(channel("/files/"), connections, 1, 256 << 10), names_, s, {});
    EXPECT_EQ(transfers.take(names_[0], {}).bytes.size(), 100'000U);
    std::optional<std::filesystem::path> folder;
    EXPECT_EQ(test::failureOf([&] {
                  try {
                      (void)transfers.take(names_[1], {});
                  } catch (const NoSpace& refusal) {
                      folder = refusal.folder();
                      throw;
                  }
              }),
              Failure::noSpace);
    // Where the spool's files are: a folder on the full volume.
    EXPECT_EQ(folder, volume.path());
}

TEST_F(TransfersOverHttps, underALimitTransfersPauseAndGoOnWithEveryByteIntact) {
    // 3 MB at 4 MiB/s, in pieces of a quarter of a second's worth: every transfer is paused and
    // let go on many times.
    Transfers transfers(https(channel("/files/"), connections, 1, 4 << 20), names_, settings(), {});
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const Body taken = transfers.take(names_[i], {});
        const std::string expected = body(i);
        EXPECT_EQ(text(taken.bytes), expected);
        EXPECT_EQ(taken.digest, digest(bytes(expected)));
    }
}

TEST_F(TransfersOverHttps, failsAsADownloadFailsInTheNamesOrder) {
    std::vector<std::string> names(names_.begin(), names_.begin() + 10);
    names[6] = "missing";
    Transfers transfers(https(channel("/files/"), connections), names, settings(), {});
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(transfers.take(names[i], {}).bytes.size(), 100'000 + i);
    EXPECT_EQ(test::failureOf([&] { (void)transfers.take(names[6], {}); }), Failure::offline);
}

TEST_F(TransfersOverHttps, aStopEndsTransfersUnderWayWithinASecond) {
    // Streams of HTTP/2 as well as HTTP/1.1 connections, each transfer under way when the stop
    // comes.
    const std::unique_ptr<test::Nginx> multiplexing = http2();
    for (const auto& [server, streams] : {std::pair{server_.get(), 1}, {multiplexing.get(), 3}}) {
        SCOPED_TRACE("streams " + std::to_string(streams));
        // 1 MiB bodies at 16 KiB/s: a minute each unless the stop reaches them.
        for (const std::string& name : names_)
            std::ofstream(server->files() / name, std::ios::binary) << test::pattern(1 << 20, 3);
        std::stop_source stop;
        Transfers::Settings s = settings();
        s.streams = streams;
        Transfers transfers(https(channel(*server, "/drip/"), connections, streams), names_, s,
                            stop.get_token());
        std::jthread stopper([&] {
            std::this_thread::sleep_for(500ms);
            stop.request_stop();
        });
        const auto asked = Clock::now();
        EXPECT_THROW((void)transfers.take(names_[0], stop.get_token()), Cancelled);
        EXPECT_LT(Clock::now() - asked, 1500ms);
        // nginx logs a request over HTTP/1.1 as soon as its connection closes: one for each
        // connection, all abandoned together. (A stream's reset it logs only once the stream's
        // next piece is due.)
        if (streams == 1) {
            EXPECT_EQ(server->log().size(), static_cast<std::size_t>(connections));
        }
    }
}

} // namespace
} // namespace velmora
