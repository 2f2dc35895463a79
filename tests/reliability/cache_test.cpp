// A real cache between the launcher and the channel's origin: Debian's nginx with proxy_cache in
// front of another nginx that serves the channel folder with the headers a publisher sets
// (current.vlm revalidated on every request, objects immutable for a year), uploaded in two
// passes, the objects first and current.vlm last.
#include "tests/reliability/hosts.h"
#include "tests/reliability/stage.h"

#include "engine/errors/cause.h"
#include "engine/errors/failure.h"
#include "engine/format/names.h"
#include "engine/net/download.h"
#include "engine/net/transport.h"
#include "tests/support/local.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// The origin's headers, as the README tells a publisher to set them.
constexpr char origin[] = R"(
        location = /origin/current.vlm {
            alias @CHANNEL@/current.vlm;
            add_header Cache-Control "no-cache" always;
        }
        location /origin/objects/ {
            alias @CHANNEL@/objects/;
            add_header Cache-Control "public, max-age=31536000, immutable";
        }
)";

constexpr char zone[] = "    proxy_cache_path @DIR@/cache levels=1:2 keys_zone=channel:4m "
                        "max_size=1g inactive=1h use_temp_path=off;\n";

// The cache in front of the origin at port: /cdn/ keeps to the origin's headers, and keeps a
// miss for an hour, as CDNs do by default; /ttl/ holds every answer for a TTL of its own
// whatever the headers say, as a CDN set up to.
constexpr std::chrono::seconds ttl(8);

std::string cache(int port) {
    const std::string to = "https://127.0.0.1:" + std::to_string(port) + "/origin/";
    return "        location /cdn/ {\n"
           "            proxy_pass " +
           to +
           ";\n"
           "            proxy_cache channel;\n"
           "            proxy_cache_revalidate on;\n"
           "            proxy_cache_valid 404 1h;\n"
           "        }\n"
           "        location /ttl/ {\n"
           "            proxy_pass " +
           to +
           ";\n"
           "            proxy_cache channel;\n"
           "            proxy_ignore_headers Cache-Control Expires;\n"
           "            proxy_cache_valid 200 404 " +
           std::to_string(ttl.count()) +
           "s;\n"
           "        }\n";
}

// Build n: a file of two chunks that every build shares and a few that change.
std::vector<File> build(int n) {
    std::vector<File> files = {
        {"Contents/Info.plist", std::string(infoPlist)},
        {std::string(executablePath), "#!/bin/sh\necho build " + std::to_string(n) + "\n", true},
        {"Contents/Resources/base.pak", pattern(chunkSize + 4096, 1)},
    };
    for (int i = 0; i < 6; ++i)
        files.push_back({"Contents/Resources/" + std::to_string(i) + ".dat",
                         pattern(300'000 + i, static_cast<unsigned>(10 * n + i))});
    return files;
}

class Cache : public ::testing::Test {
  protected:
    void SetUp() override {
        VELMORA_REQUIRE_NGINX();
        fs::create_directories(channel / objectFolder);
        server = std::make_unique<Nginx>(channel, origin);
        front = std::make_unique<Nginx>(temp / "none", cache(server->port()), false, Certificate{},
                                        zone);
        key = signer.publicKey();
    }

    // Uploads build n to the origin in two passes, the objects first and current.vlm last;
    // returns its manifest.
    Bytes upload(int n) {
        Objects published;
        const Bytes manifest = test::publish(published, signer, n, build(n));
        for (const auto& [name, content] : published)
            if (name != manifestName)
                write(channel / name, text(content));
        write(channel / manifestName, text(manifest));
        return manifest;
    }

    [[nodiscard]] Channel at(const Nginx& host, std::string_view location) const {
        Channel c = Channel::at(host.url(location));
        c.ca = host.ca();
        c.timeout = std::chrono::seconds(5);
        return c;
    }
    [[nodiscard]] Channel cached(std::string_view location = "/cdn/") const {
        return at(*front, location);
    }
    [[nodiscard]] Channel direct() const { return at(*server, "/origin/"); }

    [[nodiscard]] std::int64_t originRequests(std::string_view prefix) const {
        return server->requestsUnder(std::string("/origin/") + std::string(prefix));
    }

    TempDir temp;
    const fs::path channel = temp / "channel";
    const fs::path player = temp / "player";
    const fs::path other = temp / "other";
    Signer signer;
    Bytes key;
    std::unique_ptr<Nginx> server; // the origin
    std::unique_ptr<Nginx> front;  // the cache
};

// Players behind the cache get each object from it once it is there, and a new publication on
// their next run: the manifest is asked of the origin every time.
TEST_F(Cache, aPublicationReachesPlayersOnTheirNextRunAndEachObjectLeavesTheOriginOnce) {
    const Bytes one = upload(1);
    ASSERT_FALSE(updateFrom(player, key, {cached()}, defaultConnections).kind);
    const std::int64_t objects = originRequests("objects/");
    ASSERT_FALSE(updateFrom(other, key, {cached()}, defaultConnections).kind);
    EXPECT_EQ(objects, originRequests("objects/")) << "the second player's objects were not cached";
    EXPECT_EQ(2, originRequests("current.vlm"));
    EXPECT_EQ(one, activeManifest(other));

    const Bytes two = upload(2);
    const Outcome updated = updateFrom(player, key, {cached()}, defaultConnections);
    ASSERT_FALSE(updated.kind) << updated.what;
    EXPECT_EQ(two, activeManifest(player));
}

// A cache that holds current.vlm for a TTL of its own gives the build before until the TTL has
// passed: that whole build, from objects it still has, never a mixture of the two.
TEST_F(Cache, aCacheThatHoldsTheManifestGivesTheBuildBeforeUntilItsTtlEnds) {
    using Clock = std::chrono::steady_clock;
    const Bytes one = upload(1);
    // The cache keeps current.vlm from some moment of this run on: not before asked, not after
    // filled.
    const Clock::time_point asked = Clock::now();
    ASSERT_FALSE(updateFrom(player, key, {cached("/ttl/")}, defaultConnections).kind);
    const Clock::time_point filled = Clock::now();
    const Bytes two = upload(2);
    for (const fs::path& root : {player, other}) {
        const Outcome run = updateFrom(root, key, {cached("/ttl/")}, defaultConnections);
        ASSERT_FALSE(run.kind) << run.what;
        EXPECT_EQ(one, activeManifest(root));
    }
    ASSERT_LT(Clock::now() - asked, ttl) << "the runs outlasted the cache's TTL";
    // Nothing but the passing of the TTL makes the cache ask the origin again. nginx counts it in
    // whole seconds of its own clock, and an answer stays fresh through the last of them.
    std::this_thread::sleep_until(filled + ttl + std::chrono::seconds(2));
    const Outcome run = updateFrom(player, key, {cached("/ttl/")}, defaultConnections);
    ASSERT_FALSE(run.kind) << run.what;
    EXPECT_EQ(two, activeManifest(player));
}

// An object asked of the cache before the upload finished is a miss the cache keeps: a player
// behind that cache alone fails as the launcher of one host does, and one that also has the origin
// passes the cache over for that object, on both roads.
TEST_F(Cache, aNotFoundTheCacheKeptPassesItOverForTheOrigin) {
    upload(1);
    ASSERT_FALSE(updateFrom(player, key, {cached()}, defaultConnections).kind);
    const fs::path saved = temp / "saved";
    fs::copy(player, saved, fs::copy_options::recursive);
    // Too early: one object of build 2, asked of the cache before it is uploaded.
    Objects published;
    const Bytes two = test::publish(published, signer, 2, build(2));
    std::string early;
    for (const auto& [name, content] : published)
        if (name != manifestName && !fs::exists(channel / name))
            early = name;
    ASSERT_FALSE(early.empty());
    EXPECT_THROW((void)download(cached(), early, {}), Failure);
    upload(2);
    EXPECT_THROW((void)download(cached(), early, {}), Failure) << "the cache did not keep the miss";

    for (const int connections : {1, defaultConnections}) {
        SCOPED_TRACE(connections);
        fs::remove_all(player);
        fs::copy(saved, player, fs::copy_options::recursive);
        const Outcome alone = updateFrom(player, key, {cached()}, connections);
        ASSERT_TRUE(alone.kind);
        EXPECT_EQ(Cause::offline, *alone.kind) << alone.what;
        const Outcome both = updateFrom(player, key, {cached(), direct()}, connections);
        ASSERT_FALSE(both.kind) << both.what;
        EXPECT_EQ(two, activeManifest(player));
    }
}

} // namespace
} // namespace velmora::test
