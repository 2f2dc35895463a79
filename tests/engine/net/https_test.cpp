#include "engine/net/https.h"
#include "engine/net/transfers.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/nospace.h"
#include "engine/format/digest.h"
#include "engine/net/download.h"
#include "engine/store/folder.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/nginx.h"
#include "tests/support/volume.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
    for (const Case& c :
         {Case{"", 3, 1, connections}, Case{"keepalive_requests 5;", 3, 30 / 5, 30},
          Case{"http2_max_concurrent_streams 2;", maxStreams, 1, 30 / 2 + connections}}) {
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
    const std::unique_ptr<Transport> transport = https(channel("/files/"), 1);
    EXPECT_EQ(transport->roundTrip(), std::nullopt);
    transport->start(0, names_[0], 0, {}, Reach::unknown);
    std::vector<Transport::Ended> ended;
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

// One channel at two hosts (two locations of one nginx): each object named by its digest comes
// whole and right from the healthy host whatever the other does, and the other gets few of them:
// a slow one fewer, one that fails or sends other bytes none after its first.
TEST(TransfersOverHosts, spreadsByPaceAndPassesOverAHostThatFailsAnObject) {
    VELMORA_REQUIRE_NGINX();
    test::TempDir channelFolder;
    const test::Nginx server(channelFolder.path(), "location /wrong/ { alias @FILES@/wrong/; }");
    std::vector<std::string> names;
    std::vector<std::string> bodies;
    for (unsigned i = 0; i < 24; ++i) {
        bodies.push_back(test::pattern(100'000 + i, i));
        names.push_back("objects/" + digest(bytes(bodies.back())));
        test::write(server.files() / names.back(), bodies.back());
        // The same length, other bytes.
        test::write(server.files() / "wrong" / names.back(), test::pattern(100'000 + i, i + 99));
    }
    struct Case {
        const char* other; // the location of the host beside /files/, preferred to it
        std::int64_t most; // requests it may get
    };
    // The slow host (16 KiB/s) gets the transfers it is given before its pace is known, one for
    // each connection at most; the others fail their first and get no more.
    const Case cases[] = {{"/drip/", 4}, {"/missing/", 4}, {"/wrong/", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other);
        const std::int64_t before = server.requestsUnder(c.other);
        const std::int64_t healthy = server.requestsUnder("/files/");
        std::vector<Channel> hosts(2);
        hosts[0].base = server.url(c.other);
        hosts[1].base = server.url("/files/");
        for (Channel& host : hosts)
            host.ca = server.ca();
        Transfers::Settings settings;
        settings.connections = 4;
        Transfers transfers(https(hosts, settings.connections), names, settings, {});
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Body body = transfers.take(names[i], {});
            EXPECT_EQ(text(body.bytes), bodies[i]) << names[i];
            EXPECT_EQ(body.digest, names[i].substr(8));
        }
        const std::int64_t other = server.requestsUnder(c.other) - before;
        EXPECT_GE(other, 1) << "the preferred host was never asked";
        EXPECT_LE(other, c.most);
        EXPECT_GE(server.requestsUnder("/files/") - healthy,
                  static_cast<std::int64_t>(names.size()) - other);
    }
}

} // namespace
} // namespace velmora
