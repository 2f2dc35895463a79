// Which host of a channel gives the manifest a run installs, and which each object comes from:
// the rules over fetches held in memory, one a host, so that every answer a host can give is
// there on demand.
#include "engine/update/internal/hosts.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/network.h"
#include "engine/format/digest.h"
#include "engine/format/names.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

// curl's codes of a refused connection and of one reset under way.
constexpr int couldNotConnect = 7;
constexpr int receiveError = 56;

// How a run's choice ended: the host whose manifest it took, or the error it threw.
struct Chosen {
    std::optional<std::size_t> host;
    std::optional<Failure::Kind> failure; // a Failure's kind
    bool network = false;                 // a NetworkError
};
Chosen taken(std::size_t host) {
    return {host, std::nullopt, false};
}
Chosen failing(Failure::Kind kind) {
    return {std::nullopt, kind, false};
}
const Chosen networkError{std::nullopt, std::nullopt, true};

// A host that answers every name with answer, counting the requests it gets.
Fetch host(std::function<Body()> answer, int& asked) {
    return [answer = std::move(answer), &asked](std::string_view, std::stop_token) {
        ++asked;
        return answer();
    };
}

std::function<Body()> gives(const Bytes& bytes) {
    return [bytes] { return Body(bytes); };
}

std::function<Body()> throws(std::exception_ptr error) {
    return [error]() -> Body { std::rethrow_exception(error); };
}

TEST(PublishedManifest, comesFromTheFirstHostWithOneThisLauncherAccepts) {
    const Signer signer;
    const Signer stranger;
    const auto signedBuild = [&](std::int64_t build, int minimumLauncher = 1) {
        nlohmann::json manifest = body(build);
        manifest["minimumLauncher"] = minimumLauncher;
        return signer.sign(manifest.dump());
    };
    const Bytes two = signedBuild(2);
    // Build 2 again, signed anew: the same build with other bytes.
    nlohmann::json twoAgain = body(2);
    twoAgain["files"].push_back(entry("Contents/Resources/more", "more"));
    const Bytes otherTwo = signer.sign(twoAgain.dump());
    const std::exception_ptr refused =
        std::make_exception_ptr(NetworkError(couldNotConnect, "refused"));
    const std::exception_ptr missing = std::make_exception_ptr(Failure(Failure::offline));

    struct Case {
        const char* name;
        std::vector<std::function<Body()>> hosts;
        bool installed; // build 2 is installed
        Chosen expected;
    };
    const std::vector<Case> cases = {
        {"the first host answers", {gives(signedBuild(3)), gives(signedBuild(4))}, false, taken(0)},
        {"no answer, then a manifest", {throws(refused), gives(signedBuild(3))}, false, taken(1)},
        {"a refusal, then a manifest", {throws(missing), gives(signedBuild(3))}, false, taken(1)},
        {"another publisher's, then ours",
         {gives(stranger.sign(body(3).dump())), gives(signedBuild(3))},
         false,
         taken(1)},
        {"a cache behind the installed build",
         {gives(signedBuild(1)), gives(signedBuild(3))},
         true,
         taken(1)},
        {"the installed manifest itself is accepted",
         {gives(two), gives(signedBuild(3))},
         true,
         taken(0)},
        {"the installed build with other bytes",
         {gives(otherTwo), gives(signedBuild(3))},
         true,
         taken(1)},
        // Build 5 needs a newer launcher: build 4 from a host behind it would be a rollback of
        // what the publisher has published, and the player is told to update the launcher.
        {"older than a manifest too new for this launcher",
         {gives(signedBuild(5, 2)), gives(signedBuild(4))},
         false,
         failing(Failure::obsolete)},
        {"a manifest too new for this launcher after one it accepts",
         {gives(signedBuild(4)), gives(signedBuild(5, 2))},
         false,
         taken(0)},
        {"every host fails: the first host's failure",
         {throws(refused), throws(missing)},
         false,
         networkError},
        {"every host fails, the other way round",
         {throws(missing), throws(refused)},
         false,
         failing(Failure::offline)},
        {"every host behind the installed build",
         {gives(signedBuild(1)), gives(signedBuild(1))},
         true,
         failing(Failure::verification)},
        {"one host, as the launcher of one host",
         {gives(stranger.sign(body(3).dump()))},
         false,
         failing(Failure::verification)},
    };
    const PublicKey key(signer.publicKey());
    const std::optional<Updater::Installed> installedTwo =
        Updater::Installed{Record{"A", two}, Manifest::parse(two, key)};
    const std::optional<Updater::Installed> nothing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> asked(c.hosts.size(), 0);
        std::vector<Fetch> hosts;
        for (std::size_t h = 0; h < c.hosts.size(); ++h)
            hosts.push_back(host(c.hosts[h], asked[h]));
        int reads = 0;
        const auto installed = [&]() -> const std::optional<Updater::Installed>& {
            ++reads;
            return c.installed ? installedTwo : nothing;
        };
        Chosen chosen{std::nullopt, std::nullopt, false};
        std::optional<Published> got;
        try {
            got = published(hosts, key, installed, {});
        } catch (const Failure& failure) {
            chosen.failure = failure.kind();
        } catch (const NetworkError&) {
            chosen.network = true;
        }
        EXPECT_EQ(chosen.failure, c.expected.failure);
        EXPECT_EQ(chosen.network, c.expected.network);
        if (c.expected.host) {
            ASSERT_TRUE(got);
            // Its own bytes, and no host after it asked.
            EXPECT_EQ(got->bytes, c.hosts[*c.expected.host]().bytes);
            EXPECT_EQ(got->manifest.build, Manifest::parse(got->bytes, key).build);
            for (std::size_t h = *c.expected.host + 1; h < asked.size(); ++h)
                EXPECT_EQ(asked[h], 0) << "host " << h;
        }
        for (const int a : asked)
            EXPECT_LE(a, 1);
        EXPECT_LE(reads, 1);
    }
}

TEST(PublishedManifest, aStopIsNoHostsFailureAndAsksNoOtherHost) {
    const Signer signer;
    int first = 0;
    int second = 0;
    const std::vector<Fetch> hosts = {host(throws(std::make_exception_ptr(Cancelled())), first),
                                      host(gives(signer.sign(body(3).dump())), second)};
    const std::optional<Updater::Installed> nothing;
    EXPECT_THROW(
        (void)published(hosts, PublicKey(signer.publicKey()),
                        [&]() -> const std::optional<Updater::Installed>& { return nothing; }, {}),
        Cancelled);
    EXPECT_EQ(second, 0);
}

// Objects from two hosts: the preferred one is passed over for the rest of the run once it fails
// one, in each way a host can fail; an error of the run's own fails no host.
TEST(ObjectsOverHosts, aHostThatFailsAnObjectIsPassedOverForTheRestOfTheRun) {
    const Signer signer;
    Objects channel;
    const Bytes signedManifest = publish(channel, signer, 1, game());
    const Manifest manifest = Manifest::parse(signedManifest, PublicKey(signer.publicKey()));
    std::vector<std::string> names;
    for (const auto& [name, bytes] : channel)
        if (name != manifestName)
            names.push_back(name);
    ASSERT_EQ(names.size(), 2U);
    const auto serve = [&](std::string_view name) { return Body(channel.at(std::string(name))); };

    struct Case {
        const char* name;
        std::function<Body(std::string_view)> preferred;
    };
    const std::vector<Case> cases = {
        {"a reset", [](std::string_view) -> Body { throw NetworkError(receiveError, "reset"); }},
        {"a 404", [](std::string_view) -> Body { throw Failure(Failure::offline); }},
        {"another object's bytes", [&](std::string_view) { return serve(names.back()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, int> preferredAsked;
        std::map<std::string, int> otherAsked;
        const Fetch objects = overHosts({[&](std::string_view name, std::stop_token) {
                                             ++preferredAsked[std::string(name)];
                                             return c.preferred(name);
                                         },
                                         [&](std::string_view name, std::stop_token) {
                                             ++otherAsked[std::string(name)];
                                             return serve(name);
                                         }},
                                        manifest);
        for (const std::string& name : names) {
            const Body body = objects(name, {});
            EXPECT_EQ(body.bytes, channel.at(name)) << name;
            EXPECT_EQ(otherAsked[name], 1) << name;
        }
        // Asked for the first object only.
        EXPECT_EQ(preferredAsked.size(), 1U);
        EXPECT_EQ(preferredAsked[names.front()], 1);
    }

    // With every host failed, each object fails as the first failure did.
    const Fetch none = overHosts(
        {[](std::string_view, std::stop_token) -> Body { throw Failure(Failure::offline); },
         [](std::string_view, std::stop_token) -> Body {
             throw NetworkError(receiveError, "reset");
         }},
        manifest);
    for (const std::string& name : names)
        EXPECT_EQ(failureOf([&] { (void)none(name, {}); }), Failure::offline) << name;

    // A stop fails no host: the preferred one is asked again by the next run of the fetch.
    int stops = 0;
    int served = 0;
    const Fetch stopped = overHosts({[&](std::string_view name, std::stop_token) -> Body {
                                         if (++stops == 1)
                                             throw Cancelled();
                                         return serve(name);
                                     },
                                     [&](std::string_view name, std::stop_token) {
                                         ++served;
                                         return serve(name);
                                     }},
                                    manifest);
    EXPECT_THROW((void)stopped(names.front(), {}), Cancelled);
    EXPECT_EQ(stopped(names.front(), {}).bytes, channel.at(names.front()));
    EXPECT_EQ(served, 0);
}

} // namespace
} // namespace velmora::test
