// velmora-update itself against random faults of the line and of the channel's answers (an
// origin of ours behind Debian's nginx, and a relay of ours in front of it), each case with a
// stop, a kill or neither at a random moment, then a clean run. Whatever the fault and the
// moment: no crash and no hang, the installed build stays whole and playable, the clean run
// installs the published build, and it fetches nothing that the first run left proved in place.
//
// VELMORA_FAULT_CASES cases (default 6) are made from VELMORA_FAULT_SEED (default 1): case i from
// seed SEED + i, which every failure names, so that VELMORA_FAULT_SEED=<it> VELMORA_FAULT_CASES=1
// runs that case again. The suite stops at the first case that fails; VELMORA_FAULT_KEEP_GOING=1
// goes on and lists every failing seed at the end. bench/faults runs a thousand.
#include "tests/reliability/proved.h"
#include "tests/reliability/stage.h"

#include "engine/base/posix.h"
#include "engine/format/crypto.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "engine/store/data_folder.h"
#include "engine/update/updater.h"
#include "tests/support/origin_server.h"
#include "tests/support/relay.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char timeoutProgram[] = "/usr/bin/timeout";

// The longest one run of velmora-update may take, whatever the fault: a stall ends at the
// timeout (3 s at most here), a trickle within a few seconds.
constexpr std::chrono::seconds bound{60};

std::uint64_t setting(const char* name, std::uint64_t fallback) {
    const char* const value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// A build to install: its signed manifest, and the chunks an update to it downloads.
struct Target {
    Bytes published;
    std::unique_ptr<Manifest> manifest;
    char letter = 'A';
    std::vector<std::pair<std::string, std::int64_t>> fetched; // object, length
};

// The objects that an update from from (nothing: a fresh install) downloads to reach to: each
// chunk that from does not hold at its place, as its first delta whose reference from holds,
// else its frame where one is listed, else itself.
std::vector<std::pair<std::string, std::int64_t>> fetched(const Manifest* from,
                                                          const Manifest& to) {
    std::set<std::pair<std::string, std::string>> kept;
    std::set<std::string> held;
    if (from != nullptr)
        for (const Manifest::File& file : from->files)
            for (const std::string& chunk : file.chunks) {
                kept.insert({file.path, chunk});
                held.insert(chunk);
            }
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const Manifest::File& file : to.files)
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            if (kept.contains({file.path, file.chunks[k]}))
                continue;
            const auto delta = std::ranges::find_if(file.deltasOf(k), [&](const auto& d) {
                return std::ranges::all_of(d.reference,
                                           [&](const std::string& c) { return held.contains(c); });
            });
            if (delta != file.deltasOf(k).end())
                out.emplace_back(deltaName(file.chunks[k], delta->reference), delta->length);
            else if (file.frameLength(k) > 0)
                out.emplace_back(frameName(file.chunks[k]), file.frameLength(k));
            else
                out.emplace_back(objectName(file.chunks[k]), file.chunkRange(k).length);
        }
    return out;
}

// A front of the channel: nginx before the origin, and the relay before nginx.
struct Front {
    const char* name;
    std::unique_ptr<Nginx> nginx;
    std::unique_ptr<Relay> relay;
};

class RandomFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        VELMORA_REQUIRE_NGINX();
        if (::access(timeoutProgram, X_OK) != 0)
            GTEST_SKIP() << timeoutProgram << " is not installed (apt-get install coreutils)";
        stage = std::make_unique<Stage>();
        origin = std::make_unique<OriginServer>(stage->channel);
        clean = std::make_unique<OriginServer>(stage->channel);
        // Over HTTP/1.1 and HTTP/2, and each with a server that ends its connections after a
        // few requests ("Connection: close", a GOAWAY).
        const std::string location = origin->location("/faulty/") + clean->location("/clean/");
        const auto front = [&](const char* name, const std::string& extra, bool http2) {
            Front made{name, std::make_unique<Nginx>(stage->channel, location + extra, http2), {}};
            made.relay = std::make_unique<Relay>(made.nginx->port());
            fronts.push_back(std::move(made));
        };
        front("HTTP/1.1", {}, false);
        front("HTTP/2", {}, true);
        front("HTTP/1.1 closing after 2 requests", "        keepalive_requests 2;\n", false);
        front("HTTP/2 ending connections after 3 streams", "        keepalive_requests 3;\n", true);

        // Frames and deltas in the channel, so that the faults reach them too.
        stage->publishing = {"--compress", "--level", "3"};
        const PublicKey key(stage->signer.publicKey());
        fresh.published = stage->publish(1);
        fresh.manifest = std::make_unique<Manifest>(Manifest::parse(fresh.published, key));
        fresh.fetched = fetched(nullptr, *fresh.manifest);
        ASSERT_TRUE(exited(stage->update({}, {}, stage->server().base()), 0));
        stage->save();
        delta.published = stage->publish(2);
        delta.manifest = std::make_unique<Manifest>(Manifest::parse(delta.published, key));
        delta.fetched = fetched(fresh.manifest.get(), *delta.manifest);
        ASSERT_TRUE(std::ranges::any_of(delta.fetched, [](const auto& object) {
            return std::ranges::count(object.first, '.') == 2;
        })) << "the update fetches no delta";
        delta.letter = 'B';
    }

    void TearDown() override {
        if (tally.empty())
            return;
        std::cout << "Exit statuses of the first runs with one fault, by fault:\n";
        for (const auto& [fault, statuses] : tally) {
            std::cout << "  " << fault << ":";
            for (const auto& [status, count] : statuses)
                std::cout << " " << status << "×" << count;
            std::cout << "\n";
        }
    }

    // velmora-update on the data folder against front's location (the faulty origin or the
    // clean one), run by wrapper (a program and its arguments) when one is given.
    Ran update(const Front& front, std::string_view location, int connections, int timeout,
               std::vector<std::string> wrapper = {}) {
        const std::vector<std::string> tool = {
            Programs::update,           "--root",        stage->root.string(),       "--channel",
            front.relay->url(location), "--key",         stage->publicKey.string(),  "--ca",
            front.nginx->ca().string(), "--codesign",    Programs::codesign,         "--timeout",
            std::to_string(timeout),    "--connections", std::to_string(connections)};
        std::vector<std::string> arguments = std::move(wrapper);
        arguments.insert(arguments.end(), tool.begin(), tool.end());
        return spawn(arguments, {.kill = {}, .deadline = bound});
    }

    // Every fault off, the origin's and the relays'.
    void quiet() {
        origin->clear();
        for (const Front& front : fronts) {
            front.relay->refuse(0);
            front.relay->slowAccepts(0, 0ms);
        }
    }

    void play(std::uint64_t seed);

    std::unique_ptr<Stage> stage;
    std::vector<Front> fronts;
    // After the fronts, so that they go first: the origin's threads run the faults, which use the
    // relays.
    std::unique_ptr<OriginServer> origin;
    std::unique_ptr<OriginServer> clean; // never faulted: the clean run's own requests
    Target fresh, delta;
    std::map<std::string, std::map<int, int>> tally; // fault → exit status → cases of one fault
};

// One case: a start, a front, one or two faults, a signal at a moment; the first run, its checks,
// the clean run and its checks.
void RandomFaults::play(std::uint64_t seed) {
    using Kind = Fault::Kind;
    using Framing = Fault::Framing;
    std::mt19937_64 random(seed);
    const auto pick = [&](std::uint64_t n) {
        return static_cast<std::size_t>(
            std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random));
    };
    const auto between = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };

    const Target& target = pick(2) == 0 ? fresh : delta;
    const Front& front = fronts[pick(fronts.size())];
    const int connections = pick(2) == 0 ? 1 : 8;
    const int timeout = static_cast<int>(between(2, 3));
    std::ostringstream story;
    story << "VELMORA_FAULT_SEED=" << seed
          << " VELMORA_FAULT_CASES=1: " << (&target == &fresh ? "fresh install" : "delta update")
          << ", " << front.name << ", --connections " << connections << ", --timeout " << timeout;

    fs::remove_all(stage->root);
    if (&target == &delta)
        stage->restore();
    write(stage->channel / manifestName, text(target.published));
    quiet();

    // The faults.
    std::vector<std::string> kinds;
    const std::size_t faults = 1 + pick(2);
    for (std::size_t f = 0; f < faults; ++f) {
        const bool manifest = pick(5) == 0;
        const auto& [name, length] =
            manifest
                ? std::pair<std::string, std::int64_t>(
                      std::string(manifestName), static_cast<std::int64_t>(target.published.size()))
                : target.fetched[pick(target.fetched.size())];
        Fault fault;
        const int times[] = {1, 2, -1};
        fault.times = times[pick(3)];
        const std::int64_t somewhere = between(0, std::max<std::int64_t>(0, length - 1));
        std::string kind;
        const int row = static_cast<int>(pick(15));
        switch (row) {
        case 0: // a reset or a stall, before the headers or mid-body
        case 1:
        case 2:
        case 3: {
            const bool reset = row < 2;
            const bool midBody = row % 2 == 1;
            fault.kind = reset ? Kind::reset : Kind::stall;
            if (midBody)
                fault.after = somewhere;
            kind = std::string(reset ? "reset" : "stall") +
                   (midBody ? " mid-body" : " before the headers");
            break;
        }
        case 4: {
            const Framing framings[] = {Framing::length, Framing::chunked, Framing::close};
            fault.framing = framings[pick(3)];
            kind = std::string("truncated") + (fault.framing == Framing::length ? ""
                                               : fault.framing == Framing::chunked
                                                   ? ", chunked"
                                                   : ", ended by the close");
            fault.kind = Kind::truncated;
            fault.after = somewhere;
            break;
        }
        case 5:
            kind = "one byte wrong";
            fault.kind = Kind::wrong;
            fault.after = somewhere;
            break;
        case 6: {
            const int statuses[] = {404, 500, 503};
            fault.kind = Kind::status;
            fault.status = statuses[pick(3)];
            kind = "status " + std::to_string(fault.status);
            break;
        }
        case 7:
            kind = "redirect";
            fault.kind = Kind::redirect;
            break;
        case 8:
            fault.kind = Kind::oversized;
            fault.framing = pick(2) == 0 ? Framing::length : Framing::chunked;
            kind = fault.framing == Framing::length ? "oversized" : "oversized, chunked";
            break;
        case 9:
            fault.framing = pick(2) == 0 ? Framing::chunked : Framing::close;
            kind = fault.framing == Framing::chunked ? "chunked" : "ended by the close";
            break;
        case 10:
            kind = "trickle";
            fault.kind = Kind::trickle;
            // Over in half a second to two.
            fault.rate = std::max<std::int64_t>(65'536, length * 1000 / between(500, 2000));
            break;
        case 11: {
            kind = "every connection cut mid-body";
            fault.kind = Kind::stall;
            fault.after = somewhere;
            Relay* const relay = front.relay.get();
            fault.then = [relay] { relay->cut(); };
            break;
        }
        case 12: {
            kind = "connections reset before their first byte";
            const int count = static_cast<int>(between(1, 3));
            front.relay->refuse(count);
            story << "; the next " << count << " connections reset at once";
            kinds.push_back(kind);
            continue;
        }
        case 13: {
            kind = "slow accepts of the client's connections";
            const int count = static_cast<int>(between(1, 4));
            const std::chrono::milliseconds delay(between(200, 1000 * (timeout + 1)));
            front.relay->slowAccepts(count, delay);
            story << "; the next " << count << " connections accepted after " << delay.count()
                  << " ms";
            kinds.push_back(kind);
            continue;
        }
        default: {
            kind = "slow accepts of the origin";
            const int count = static_cast<int>(between(1, 4));
            const std::chrono::milliseconds delay(between(200, 1000 * (timeout + 1)));
            origin->slowAccepts(count, delay);
            story << "; the origin's next " << count << " connections served after "
                  << delay.count() << " ms";
            kinds.push_back(kind);
            continue;
        }
        }
        story << "; " << name << " (" << length << " bytes): " << kind << " (after " << fault.after
              << ", times " << fault.times << ")";
        origin->set(name, fault);
        kinds.push_back(kind);
    }

    // The signal, and its moment.
    std::vector<std::string> wrapper;
    const int signals[] = {0, 0, SIGINT, SIGTERM, SIGKILL};
    const int signal = signals[pick(5)];
    // Spread evenly over the orders of magnitude from 5 ms to 4 s: most runs that end at all end
    // within a second, and a stop is as likely in their first milliseconds as near their end.
    const std::chrono::milliseconds at(static_cast<std::int64_t>(
        std::exp(std::uniform_real_distribution<double>(std::log(5.0), std::log(4000.0))(random))));
    if (signal != 0) {
        const char* const names[] = {"", "", "INT", "TERM", "KILL"};
        const char* const named = signal == SIGINT    ? names[2]
                                  : signal == SIGTERM ? names[3]
                                                      : names[4];
        std::ostringstream seconds;
        seconds << static_cast<double>(at.count()) / 1000;
        // --foreground: the signal goes to velmora-update alone, as `kill PID` sends it, and
        // timeout waits for it; --preserve-status: its exit status is velmora-update's.
        wrapper = {timeoutProgram, "--foreground", "--preserve-status", "-s", named, seconds.str()};
        story << "; SIG" << named << " at " << at.count() << " ms";
    }
    SCOPED_TRACE(story.str());

    const std::optional<Bytes> before = stage->record();
    const fs::path installed =
        before ? stage->root / std::string(1, static_cast<char>((*before)[0])) : fs::path();
    const std::map<std::string, std::string> untouched =
        before ? metadata(installed) : std::map<std::string, std::string>{};
    const Bytes after = Stage::recordOf(target.letter, target.published);
    const fs::path slot = stage->root / std::string(1, target.letter);
    const auto folder = [&] {
        return fs::exists(stage->root) ? metadata(stage->root)
                                       : std::map<std::string, std::string>{};
    };
    const std::map<std::string, std::string> data = folder();

    const Clock::time_point started = Clock::now();
    const Ran first = update(front, "/faulty/", connections, timeout, wrapper);
    const auto took = Clock::now() - started;
    if (kinds.size() == 1)
        ++tally[kinds.front()][first.status];
    std::cout << "case " << seed << ": exit " << first.status << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; "
              << story.str() << std::endl;

    // No crash and no hang: every status is one the tool gives for a cause, a stop only when
    // one was asked, a kill only ours.
    ASSERT_FALSE(first.timedOut) << "still running after " << bound.count() << " s";
    const std::set<int> causes = {0, 1, 3, 5, 6, 8, 9};
    const bool stopped = (signal == SIGINT || signal == SIGTERM) && first.status == 130;
    const bool killed = signal == SIGKILL && first.status == 128 + SIGKILL;
    // A signal that comes before the program has taken its signals in hand (the dynamic loader
    // and the static constructors run first: about 7 ms, 25 ms under AddressSanitizer) ends it
    // as the signal's default action does; it must then have done nothing at all.
    const bool unborn = (signal == SIGINT || signal == SIGTERM) && first.status == 128 + signal &&
                        first.out.empty() && first.errText.empty() && folder() == data;
    EXPECT_TRUE(causes.contains(first.status) || stopped || killed || unborn)
        << "exit status " << first.status << "; standard error:\n"
        << first.errText;
    if (stopped) {
        // A stop is taken at the next checkpoint: well within two seconds of the signal, even
        // in a stall.
        EXPECT_LT(took, at + 2s)
            << "the stop took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took - at).count() << " ms";
    }

    // The installed build is never lost nor half switched: "active" is the record from before or
    // the new one whole, and whichever it is plays offline.
    const std::optional<Bytes> record = stage->record();
    if (record != before) {
        ASSERT_EQ(std::optional(after), record) << "a record that is neither the old nor the new";
    } else if (before) {
        EXPECT_EQ(untouched, metadata(installed)) << "the installed slot was changed";
    }
    {
        const Ran offline = stage->offline();
        if (record) {
            EXPECT_TRUE(exited(offline, 0));
            const fs::path bundle = stage->root / std::string(1, static_cast<char>((*record)[0])) /
                                    DataFolder::bundleName;
            EXPECT_EQ(bundle.string() + "\n", offline.out);
        } else {
            EXPECT_TRUE(exited(offline, 6)) << "nothing installed: nothing to play offline";
        }
    }

    // The clean run installs the build, and fetches nothing that stood proved in place. It asks
    // the clean origin, so that what it counts are its own requests, not one of the first run's
    // that nginx passed on late.
    const std::set<std::string> proved = inPlace(slot / DataFolder::bundleName, *target.manifest);
    quiet();
    const std::map<std::string, std::int64_t> asked = clean->requests();
    const Ran again = update(front, "/clean/", connections, timeout);
    ASSERT_TRUE(exited(again, 0)) << "the clean run";
    EXPECT_EQ((slot / DataFolder::bundleName).string() + "\n", again.out);
    EXPECT_EQ(std::optional(after), stage->record());
    EXPECT_EQ(std::vector<std::string>{}, stage->strays());
    const std::map<std::string, std::int64_t> now = clean->requests();
    const auto count = [](const std::map<std::string, std::int64_t>& counts,
                          const std::string& name) {
        const auto found = counts.find(name);
        return found == counts.end() ? 0 : found->second;
    };
    for (const std::string& name : proved)
        EXPECT_EQ(count(asked, name), count(now, name))
            << name << " stood proved in place after the first run, and was fetched again";
}

// The failed parts of the current test so far.
int failures() {
    const ::testing::TestResult& result =
        *::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result.total_part_count(); ++i)
        failed += result.GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

TEST_F(RandomFaults, neverLoseTheInstalledBuildNorFetchWhatWasProved) {
    const std::uint64_t cases = setting("VELMORA_FAULT_CASES", 6);
    const std::uint64_t seed = setting("VELMORA_FAULT_SEED", 1);
    // The suite stops at the first case that fails; a long run goes on and lists them all.
    const bool keepGoing = setting("VELMORA_FAULT_KEEP_GOING", 0) != 0;
    std::vector<std::uint64_t> failed;
    for (std::uint64_t i = 0; i < cases; ++i) {
        const int before = failures();
        play(seed + i);
        if (failures() == before)
            continue;
        failed.push_back(seed + i);
        if (!keepGoing)
            break;
    }
    if (!failed.empty()) {
        std::cout << "Failing cases (VELMORA_FAULT_SEED=N VELMORA_FAULT_CASES=1 runs one):";
        for (const std::uint64_t one : failed)
            std::cout << " " << one;
        std::cout << std::endl;
    }
}

} // namespace
} // namespace velmora::test
