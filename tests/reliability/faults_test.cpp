// Faults of the line and of the channel's answers, made by an origin of ours behind Debian's
// nginx (and a relay of ours in front of it, for the client's own connections): each road an
// update can take to the channel (one object at a time, the window of transfers over HTTP/1.1
// connections, the window's HTTP/2 streams) must end a fault the same way, keep the installed
// build, and leave what it proved in place for the next run.
#include "tests/reliability/proved.h"
#include "tests/reliability/stage.h"

#include "engine/base/posix.h"
#include "engine/errors/cause.h"
#include "engine/format/digest.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "engine/net/download.h"
#include "engine/net/transfers.h"
#include "engine/store/data_folder.h"
#include "engine/update/updater.h"
#include "engine/update/windowed.h"
#include "tests/support/local.h"
#include "tests/support/origin_server.h"
#include "tests/support/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One way an update takes to the channel.
struct Road {
    const char* name;
    bool http2;      // the nginx in front offers HTTP/2 beside HTTP/1.1
    int connections; // 1: one object at a time, without a window
};

// The window on loopback judges the channel near and takes HTTP/1.1 connections; with no channel
// near (Settings::nearby zero) it takes the streams it takes over a long line.
constexpr Road roads[] = {
    {"one at a time over HTTP/1.1", false, 1},
    {"one at a time over HTTP/2", true, 1},
    {"the window over HTTP/1.1", false, defaultConnections},
    {"the window's HTTP/2 streams", true, defaultConnections},
};

// nginx in front of the origins, the faulty one under /faulty/ and the one that never fails
// under /clean/, and the relay in front of nginx.
struct Front {
    Front(const fs::path& channel, const OriginServer& faulty, const OriginServer& clean,
          bool http2, const std::string& extra)
        : nginx(std::make_unique<Nginx>(
              channel, faulty.location("/faulty/") + clean.location("/clean/") + extra, http2)),
          relay(std::make_unique<Relay>(nginx->port())) {}
    std::unique_ptr<Nginx> nginx;
    std::unique_ptr<Relay> relay;
};

// One progress report.
using Report = std::tuple<Phase, std::int64_t, std::int64_t, std::string>;

// What a run reports, and how much of the body it waits for has come: a fault that must strike
// only once every chunk before its own is in the writer's hands waits for this.
class Observer {
  public:
    void clear() {
        const std::scoped_lock lock(mutex_);
        reports_.clear();
        done_ = -1;
        bytes_ = 0;
    }
    void report(Phase phase, std::int64_t done, std::int64_t total, std::string_view filename) {
        const std::scoped_lock lock(mutex_);
        reports_.emplace_back(phase, done, total, std::string(filename));
        done_ = done;
        bytes_ = 0;
    }
    void received(std::int64_t bytes) {
        const std::scoped_lock lock(mutex_);
        bytes_ = bytes;
    }
    // Whether the run has reported done bytes of the build and has at least bytes of the body it
    // now waits for.
    [[nodiscard]] bool waits(std::int64_t done, std::int64_t bytes) const {
        const std::scoped_lock lock(mutex_);
        return done_ >= done && bytes_ >= bytes;
    }
    [[nodiscard]] std::vector<Report> reports() const {
        const std::scoped_lock lock(mutex_);
        return reports_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
    std::int64_t done_ = -1;
    std::int64_t bytes_ = 0;
};

// How a run ended.
struct Outcome {
    std::optional<Cause::Kind> kind; // nothing: it succeeded
    std::string what;                // the error's text
    Clock::time_point ended;
    std::vector<Report> reports;
};

// A chunk the update of build 2 downloads: its object's name, its file, and the bytes of the
// build before it.
struct Wanted {
    std::string name;
    std::string path;
    std::int64_t before = 0;
};

std::string describe(const std::optional<Cause::Kind>& kind) {
    static const char* const names[] = {"verification", "obsolete",    "noSpace",
                                        "offline",      "busy",        "cancelled",
                                        "network",      "undecodable", "other"};
    return kind ? names[*kind] : "success";
}

// Two builds: the second keeps the first's large file (copied from the installed slot) and adds
// forty files of 200 to 360 KB, each one object, so that the window has many transfers in
// flight at once.
std::vector<File> build(int number) {
    std::vector<File> files = {
        {"Contents/Info.plist", std::string(infoPlist)},
        {std::string(executablePath), "#!/bin/sh\necho build " + std::to_string(number) + "\n",
         true},
        {"Contents/Resources/base.pak", pattern(chunkSize + 65'536, 1)},
    };
    if (number > 1)
        for (int i = 0; i < 40; ++i)
            files.push_back({"Contents/Resources/part/" + std::to_string(100 + i) + ".dat",
                             pattern(200'000 + i * 4'099, 100 + static_cast<unsigned>(i))});
    return files;
}

class Faults : public ::testing::Test {
  protected:
    static constexpr std::chrono::seconds timeout{2};

    void SetUp() override {
        VELMORA_REQUIRE_NGINX();
        fs::create_directories(channel / objectFolder);
        origin = std::make_unique<OriginServer>(channel);
        clean = std::make_unique<OriginServer>(channel);
        for (const bool http2 : {false, true})
            fronts.emplace(http2,
                           std::make_unique<Front>(channel, *origin, *clean, http2, extra()));
        key = signer.publicKey();
        first = publish(1);
        ASSERT_FALSE(run(roads[0]).kind) << "the installation of build 1";
        installed = load(root / DataFolder::recordName);
        fs::copy(root, saved, fs::copy_options::recursive);
        second = publish(2);
        plan();
        // The reports of a clean update, which every run's reports must begin like.
        const Outcome clean = run(roads[0]);
        ASSERT_FALSE(clean.kind) << clean.what;
        reference = clean.reports;
    }

    // More of nginx's server block, for every front.
    virtual std::string extra() const { return {}; }

    // Publishes build number into the channel folder; returns its signed manifest.
    Bytes publish(int number) {
        Objects published;
        const Bytes manifest = test::publish(published, signer, number, build(number));
        for (const auto& [name, content] : published)
            write(channel / name, text(content));
        return manifest;
    }

    // The chunks that the update from build 1 to build 2 downloads, in manifest order.
    void plan() {
        const Manifest one = Manifest::parse(first, PublicKey(key));
        const Manifest two = Manifest::parse(second, PublicKey(key));
        std::set<std::pair<std::string, std::string>> copied; // path and chunk
        for (const Manifest::File& file : one.files)
            for (const std::string& chunk : file.chunks)
                copied.insert({file.path, chunk});
        std::int64_t done = 0;
        for (const Manifest::File& file : two.files)
            for (std::size_t k = 0; k < file.chunks.size(); ++k) {
                if (!copied.contains({file.path, file.chunks[k]}))
                    wanted.push_back({objectName(file.chunks[k]), file.path, done});
                done += std::min(chunkSize, file.size - static_cast<std::int64_t>(k) * chunkSize);
            }
        manifest = std::make_unique<Manifest>(two);
    }

    // The data folder as it was with build 1 installed, and nothing begun of build 2.
    void restore() {
        fs::remove_all(root);
        fs::copy(saved, root, fs::copy_options::recursive);
        slot = metadata(root / "A");
    }

    [[nodiscard]] Channel channelOf(const Road& road, std::string_view location) const {
        Channel c;
        c.base = fronts.at(road.http2)->relay->url(location);
        c.ca = fronts.at(road.http2)->nginx->ca();
        c.timeout = timeout;
        return c;
    }

    // One update() of the data folder over road, from the faulty origin or the clean one, with
    // its reports.
    Outcome run(const Road& road, std::string_view location = "/faulty/") {
        observer.clear();
        const Channel c = channelOf(road, location);
        Observer* const seen = &observer;
        const Received received = [seen](std::int64_t bytes) { seen->received(bytes); };
        const auto fetch = [c, received](std::string_view name, std::stop_token stop) {
            return download(c, name, std::move(stop), received);
        };
        Outcome outcome;
        try {
            Transfers::Settings settings;
            settings.connections = road.connections;
            if (road.http2)
                settings.nearby = std::chrono::microseconds(0);
            Updater::Options options;
            options.fetch = fetch;
            options.verifier = Programs::codesign;
            options.progress = [seen](Phase phase, std::int64_t done, std::int64_t total,
                                      std::string_view filename) {
                seen->report(phase, done, total, filename);
            };
            options.window = transferWindow(c, settings, received);
            const std::shared_ptr<Updater> updater = Updater::create(root, key, std::move(options));
            (void)updater->update();
        } catch (const std::exception& error) {
            outcome.kind = cause(std::current_exception()).kind;
            outcome.what = error.what();
        }
        outcome.ended = Clock::now();
        outcome.reports = observer.reports();
        return outcome;
    }

    // After a failed run from the saved state: the installed build is as it was; the next run,
    // without faults, installs build 2 and fetches nothing that the failed run left proved in
    // place. It asks the clean origin, so that what it counts are the rerun's own requests, not
    // one of the failed run's that nginx passed on late.
    void recovers(const Road& road) {
        EXPECT_EQ(installed, load(root / DataFolder::recordName)) << "the record was changed";
        EXPECT_EQ(slot, metadata(root / "A")) << "the installed slot was changed";
        const std::set<std::string> proved =
            inPlace(root / "B" / DataFolder::bundleName, *manifest);
        const std::map<std::string, std::int64_t> before = clean->requests();
        const Outcome again = run(road, "/clean/");
        ASSERT_FALSE(again.kind) << "the clean rerun: " << again.what;
        EXPECT_EQ(Stage::recordOf('B', second), load(root / DataFolder::recordName));
        const std::map<std::string, std::int64_t> after = clean->requests();
        for (const std::string& name : proved) {
            const auto was = before.find(name);
            const auto now = after.find(name);
            EXPECT_EQ(was == before.end() ? 0 : was->second, now == after.end() ? 0 : now->second)
                << name << " stood proved in place, and was fetched again";
        }
    }

    TempDir temp;
    const fs::path channel = temp / "channel";
    const fs::path root = temp / "data";
    const fs::path saved = temp / "saved";
    Signer signer;
    Bytes key;
    Bytes first, second, installed;
    std::map<std::string, std::string> slot; // metadata() of the installed slot, restored
    std::vector<Wanted> wanted;
    std::unique_ptr<Manifest> manifest; // build 2's
    std::vector<Report> reference;
    Observer observer; // of the run under way, which a fault's condition reads
    std::map<bool, std::unique_ptr<Front>> fronts; // by http2
    // Last, so that they go first: the origin's threads run the faults, which use the observer
    // and the relays.
    std::unique_ptr<OriginServer> origin;
    std::unique_ptr<OriginServer> clean; // never faulted
};

// The same fixture with nginx ending every connection after five requests: over HTTP/2 with a
// GOAWAY (the streams opened beyond the fifth are refused, never answered), over HTTP/1.1 with
// "Connection: close".
class EndedConnections : public Faults {
  protected:
    std::string extra() const override { return "        keepalive_requests 5;\n"; }
};

TEST_F(EndedConnections, costNoObjectTwiceOnAnyRoad) {
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        restore();
        const std::size_t logged = fronts.at(road.http2)->nginx->log().size();
        const std::map<std::string, std::int64_t> before = origin->requests();
        const Outcome outcome = run(road);
        ASSERT_FALSE(outcome.kind) << outcome.what;
        std::map<std::string, std::int64_t> after = origin->requests();
        for (const Wanted& chunk : wanted)
            EXPECT_EQ(1, after[chunk.name] - before.at(chunk.name)) << chunk.name;
        EXPECT_EQ(1, after[std::string(manifestName)] - before.at(std::string(manifestName)));
        // The server did end its connections as it was told: no connection carried more than
        // five of this run's requests.
        std::map<std::int64_t, int> carried;
        const std::vector<Nginx::Request> log = fronts.at(road.http2)->nginx->log();
        for (std::size_t i = logged; i < log.size(); ++i)
            ++carried[log[i].connection];
        EXPECT_GE(carried.size(), (wanted.size() + 1 + 4) / 5);
        for (const auto& [connection, requests] : carried)
            EXPECT_LE(requests, 5) << "connection " << connection;
    }
}

// Whether reports begins as whole does.
bool begins(const std::vector<Report>& reports, const std::vector<Report>& whole) {
    return reports.size() <= whole.size() &&
           std::equal(reports.begin(), reports.end(), whole.begin());
}

// A fault on one object of the update: every road ends it as the same kind of failure after the
// same reports (those of a clean run, up to the download of the faulted chunk), keeps the
// installed build, and a clean rerun fetches nothing that the failed run proved in place.
TEST_F(Faults, aFaultOnOneObjectEndsEveryRoadAlike) {
    using Kind = Fault::Kind;
    using Framing = Fault::Framing;
    // In the middle of the forty parts: a dozen chunks before it are fetched and written first.
    const Wanted x = wanted.at(12);
    struct Row {
        const char* name;
        std::function<void(const Road&)> arm;
        Cause::Kind kind;
        std::function<void(const Road&)> check = {}; // after the failed run
        // Whether the fault reaches an HTTP/2 client as one: HTTP/2 has no chunked framing, and
        // nginx ends a stream whose origin broke off a chunked body now with a reset, now as
        // if it were whole (seen in about one run in four).
        bool overHttp2 = true;
    };
    // The transfers after the faulted one that were under way when the connections were cut.
    std::atomic<int> inFlight = 0;
    const auto one = [&](Fault fault) {
        return [this, x, fault](const Road&) { origin->set(x.name, fault); };
    };
    const std::vector<Row> rows = {
        {"a reset mid-body", one({.kind = Kind::reset, .after = 65'536}), Cause::network},
        {"every connection cut with transfers in flight",
         [&](const Road& road) {
             // Once the run waits for the faulted chunk's body and has its first bytes, the
             // client's connections are all reset, while the chunks after it trickle in.
             Relay* const relay = fronts.at(road.http2)->relay.get();
             inFlight = 0;
             origin->set(x.name, {.kind = Kind::stall,
                                  .after = 65'536,
                                  .when = [this, x] { return observer.waits(x.before, 65'536); },
                                  .then =
                                      [this, relay, &inFlight] {
                                          for (std::size_t i = 13; i < 17; ++i)
                                              inFlight += origin->requests(wanted.at(i).name) > 0;
                                          relay->cut();
                                      }});
             for (std::size_t i = 13; i < 17; ++i)
                 origin->set(wanted.at(i).name, {.kind = Kind::trickle, .rate = 262'144});
         },
         Cause::network,
         [&](const Road& road) {
             if (road.connections > 1) {
                 EXPECT_GE(inFlight, 1) << "no transfer after the faulted one was under way";
             }
         }},
        {"a stall mid-body while the others finish", one({.kind = Kind::stall, .after = 65'536}),
         Cause::network},
        {"a reset before the headers: nginx's 502", one({.kind = Kind::reset}), Cause::offline},
        {"404", one({.kind = Kind::status, .status = 404}), Cause::offline},
        {"500", one({.kind = Kind::status, .status = 500}), Cause::offline},
        {"503", one({.kind = Kind::status, .status = 503}), Cause::offline},
        {"a redirect", one({.kind = Kind::redirect}), Cause::offline},
        {"one byte wrong", one({.kind = Kind::wrong}), Cause::verification},
        {"a body short of its length", one({.kind = Kind::truncated, .after = 65'536}),
         Cause::network},
        {"a chunked body without its end",
         one({.kind = Kind::truncated, .framing = Framing::chunked, .after = 65'536}),
         Cause::network,
         {},
         false},
        {"a body ended early by the close",
         one({.kind = Kind::truncated, .framing = Framing::close, .after = 65'536}),
         Cause::verification},
        {"a body over one chunk", one({.kind = Kind::oversized}), Cause::offline},
        {"a chunked body over one chunk",
         one({.kind = Kind::oversized, .framing = Framing::chunked}), Cause::offline},
    };
    const Report failing(Phase::installing, x.before, manifest->total(),
                         fs::path(x.path).filename().string());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<std::vector<Report>> first;
        for (const Road& road : roads) {
            if (road.http2 && !row.overHttp2)
                continue;
            SCOPED_TRACE(road.name);
            restore();
            origin->clear();
            row.arm(road);
            const std::int64_t asked = origin->requests(x.name);
            const Outcome failed = run(road);
            EXPECT_EQ(describe(row.kind), describe(failed.kind)) << failed.what;
            EXPECT_GT(origin->requests(x.name), asked) << "the faulted chunk was not asked for";
            ASSERT_FALSE(failed.reports.empty());
            EXPECT_EQ(failing, failed.reports.back()) << "the run must fail on the faulted chunk";
            EXPECT_TRUE(begins(failed.reports, reference));
            if (row.check)
                row.check(road);
            if (first) {
                EXPECT_EQ(*first, failed.reports) << "the reports differ from the first road's";
            } else {
                first = failed.reports;
            }
            recovers(road);
            if (HasFatalFailure())
                return;
        }
    }
}

// The timeout is the longest wait for any byte: a body that stalls fails one timeout after the
// last byte it received, before its first byte or in the middle, the manifest as an object.
TEST_F(Faults, aStalledBodyFailsOneTimeoutAfterItsLastByte) {
    // Early in the list, so that the run waits for it well within the timeout on every road.
    const Wanted x = wanted.at(3);
    struct Row {
        const char* name;
        std::string target;
        std::int64_t after;
    };
    const Row rows[] = {
        {"the manifest, before its first byte", std::string(manifestName), -1},
        {"the manifest, mid-body", std::string(manifestName), 1'024},
        {"an object, before its first byte", x.name, -1},
        {"an object, mid-body", x.name, 65'536},
    };
    ASSERT_GT(second.size(), 2'048U);
    for (const Row& row : rows)
        for (const Road& road : roads) {
            // The manifest is the updater's own fetch on every road: the window takes only the
            // chunks.
            if (row.target == manifestName && road.connections > 1)
                continue;
            SCOPED_TRACE(std::string(row.name) + ", " + road.name);
            restore();
            origin->clear();
            origin->set(row.target, {.kind = Fault::Kind::stall, .after = row.after});
            const Outcome failed = run(road);
            EXPECT_EQ(describe(Cause::network), describe(failed.kind)) << failed.what;
            const auto stalled = origin->faulted(row.target);
            ASSERT_TRUE(stalled);
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(failed.ended - *stalled);
            EXPECT_GE(waited, timeout - 100ms);
            EXPECT_LE(waited, timeout + 1500ms);
        }
}

// Bodies whose length is not announced, chunked or ended by the close of the connection, arrive
// whole on every road.
TEST_F(Faults, bodiesWithoutAnnouncedLengthArriveWhole) {
    for (const Fault::Framing framing : {Fault::Framing::chunked, Fault::Framing::close})
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(framing == Fault::Framing::chunked ? "chunked" : "closed") +
                         ", " + road.name);
            restore();
            origin->clear();
            origin->set("objects/", {.framing = framing});
            origin->set(std::string(manifestName), {.framing = framing});
            const Outcome outcome = run(road);
            ASSERT_FALSE(outcome.kind) << outcome.what;
            EXPECT_EQ(Stage::recordOf('B', second), load(root / DataFolder::recordName));
            for (const File& file : build(2))
                EXPECT_EQ(file.content, slurp(root / "B" / DataFolder::bundleName / file.path))
                    << file.path;
        }
}

} // namespace
} // namespace velmora::test
