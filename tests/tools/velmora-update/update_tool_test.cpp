#include "engine/base/posix.h"
#include "engine/format/crypto.h"
#include "engine/format/digest.h"
#include "engine/format/manifest.h"
#include "engine/format/record.h"
#include "engine/update/margin.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"
#include "tests/support/local.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/system_store.h"
#include "tests/support/tinyproxy.h"
#include "tests/support/tls_floor.h"
#include "tests/support/volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Environment;
using test::Nginx;
using test::Ran;

std::string chunkName(std::string_view content, std::int64_t index) {
    return digest(bytes(content.substr(static_cast<std::size_t>(index * chunkSize),
                                       static_cast<std::size_t>(chunkSize))));
}

// A publisher with its key, a game bundle it edits between builds, and a channel folder that
// velmora-publish fills; the server is started by the test that needs one.
class Tool : public ::testing::Test {
  protected:
    void SetUp() override {
        VELMORA_REQUIRE_NGINX();
        signer_.save(folder_ / "publisher.pem");
        // Surrounding whitespace, as an editor leaves it, is no part of the key.
        test::write(keyFile(), "  " + signer_.publicText() + "\r\n\n");
        for (const test::File& file : test::game())
            app[file.path] = {file.content, file.executable};
        app["Contents/Resources/notes.txt"] = {"the theatre at night\n", false};
        app["Contents/Resources/world.pak"] = {test::pattern(chunkSize + 65536, 1), false};
        fs::create_directories(channel());
    }

    [[nodiscard]] const fs::path& root() const { return root_; }
    // Puts the data folder elsewhere (on a volume of its own) for the rest of the test.
    void moveRoot(fs::path folder) { root_ = std::move(folder); }
    [[nodiscard]] fs::path channel() const { return folder_ / "channel"; }
    [[nodiscard]] fs::path keyFile() const { return folder_ / "publisher.txt"; }
    [[nodiscard]] fs::path bundle(char letter) const {
        return root() / std::string(1, letter) / "Velmora.app";
    }
    std::string& world() { return app["Contents/Resources/world.pak"].first; }
    [[nodiscard]] Bytes sign(std::string_view body) const { return signer_.sign(body); }
    [[nodiscard]] Bytes signerKey() const { return signer_.publicKey(); }

    Nginx& server(std::string extra = {}) {
        if (!server_)
            server_ = std::make_unique<Nginx>(channel(), std::move(extra));
        return *server_;
    }

    // Writes the bundle as app holds it and publishes it as build.
    void publish(std::int64_t build, std::vector<std::string> extra = {}) {
        const fs::path folder = folder_ / "Velmora.app";
        fs::remove_all(folder);
        for (const auto& [path, file] : app)
            test::write(folder / path, file.first, file.second);
        std::vector<std::string> arguments = {VELMORA_PUBLISH, "build",
                                              "--key",         (folder_ / "publisher.pem").string(),
                                              "--build",       std::to_string(build)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.insert(arguments.end(), {folder.string(), channel().string()});
        const Ran published = test::execute(arguments);
        ASSERT_EQ(published.status, 0) << published.errText;
    }

    // velmora-update, or program, on the data folder with extra; on server()'s channel, trusting
    // its CA, unless extra names a --channel.
    Ran update(std::vector<std::string> extra = {},
               const std::function<bool(std::string_view)>& interrupt = {},
               const std::string& program = VELMORA_UPDATE) {
        std::vector<std::string> arguments{program,         "--root",           root().string(),
                                           "--key",         keyFile().string(), "--codesign",
                                           VELMORA_CODESIGN};
        if (std::find(extra.begin(), extra.end(), "--channel") == extra.end())
            extra.insert(extra.end(), {"--channel", server().base(), "--ca", server().ca()});
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return test::execute(
            arguments, {.kill = {}, .deadline = std::chrono::minutes(2), .interrupt = interrupt});
    }

    [[nodiscard]] Bytes published() const { return load(channel() / "current.vlm"); }
    [[nodiscard]] Bytes record() const { return load(root() / "active"); }
    // "active" as it names the slot of letter with the manifest published now.
    [[nodiscard]] Bytes recordOf(char letter) const {
        return Record{std::string(1, letter), published()}.encode();
    }

    // Objects asked of the channel since the last call, by name.
    std::vector<std::string> objectsFetched() {
        std::vector<std::string> names;
        const auto log = server().log();
        for (std::size_t i = seen_; i < log.size(); ++i)
            if (log[i].path.starts_with("/macos/objects/"))
                names.push_back(log[i].path.substr(std::string_view("/macos/objects/").size()));
        seen_ = log.size();
        return names;
    }

    std::map<std::string, std::pair<std::string, bool>> app; // path: content, executable

  private:
    test::TempDir folder_;
    fs::path root_ = folder_ / "data";
    test::Signer signer_;
    std::unique_ptr<Nginx> server_;
    std::size_t seen_ = 0;
};

TEST_F(Tool, installsEachBuildIntoTheOtherSlot) {
    for (const auto& [build, letter] : {std::pair{1, 'A'}, {2, 'B'}, {3, 'A'}}) {
        SCOPED_TRACE(build);
        app["Contents/Resources/notes.txt"].first = "build " + std::to_string(build) + "\n";
        publish(build);
        const Ran result = update();
        ASSERT_EQ(result.status, 0) << result.errText;
        EXPECT_EQ(result.out, bundle(letter).string() + "\n");
        EXPECT_EQ(record(), recordOf(letter));
        for (const auto& [path, file] : app) {
            SCOPED_TRACE(path);
            EXPECT_EQ(test::slurp(bundle(letter) / path), file.first);
            EXPECT_EQ(test::mode(bundle(letter) / path), file.second ? 0755U : 0644U);
        }
        // Not a terminal: one line per report, "PHASE DONE TOTAL FILENAME".
        const std::vector<std::string>& lines = result.err;
        ASSERT_FALSE(lines.empty());
        std::size_t total = 0;
        for (const auto& [path, file] : app)
            total += file.first.size();
        const std::string of = " " + std::to_string(total) + " ";
        for (const std::string& line : lines)
            EXPECT_TRUE((line.starts_with("installing ") || line.starts_with("verifying ")) &&
                        line.find(of) != std::string::npos)
                << line;
        EXPECT_TRUE(lines.back().starts_with("verifying" + of + std::to_string(total) + " "))
            << lines.back();
    }
}

TEST_F(Tool, oneConnectionAsksAsAlwaysAndAWindowAsksTheSameObjectsOnce) {
    app["Contents/Resources/more.pak"] = {test::pattern(3 * chunkSize + 3, 8), false};
    publish(1);
    std::size_t seen = 0;
    const auto requests = [&] {
        const auto log = server().log();
        std::vector<Nginx::Request> objects;
        for (std::size_t i = seen; i < log.size(); ++i)
            objects.push_back(log[i]);
        seen = log.size();
        return objects;
    };
    const Ran one = update({"--connections", "1"});
    ASSERT_EQ(one.status, 0) << one.errText;
    const std::vector<Nginx::Request> sequential = requests();
    // The manifest, then every chunk in the manifest's order, on one connection.
    std::vector<std::string> expected{"/macos/current.vlm"};
    for (const auto& [path, file] : app)
        for (std::int64_t k = 0; k * chunkSize < static_cast<std::int64_t>(file.first.size()); ++k)
            expected.push_back("/macos/objects/" + chunkName(file.first, k));
    const Manifest manifest = Manifest::parse(published(), PublicKey(signerKey()));
    std::vector<std::string> ordered{"/macos/current.vlm"};
    for (const Manifest::File& file : manifest.files)
        for (const std::string& chunk : file.chunks)
            ordered.push_back("/macos/objects/" + chunk);
    std::vector<std::string> paths;
    for (const Nginx::Request& request : sequential) {
        paths.push_back(request.path);
        EXPECT_EQ(request.connection, sequential.front().connection) << request.path;
    }
    EXPECT_EQ(paths, ordered);
    std::sort(expected.begin(), expected.end());

    fs::remove_all(root());
    const Ran windowed = update({"--connections", "4", "--max-rate", "1G"});
    ASSERT_EQ(windowed.status, 0) << windowed.errText;
    EXPECT_EQ(windowed.errText, one.errText); // the same reports, in the same order
    std::vector<std::string> again;
    for (const Nginx::Request& request : requests())
        again.push_back(request.path);
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, expected);
}

// A server as deployments run one: connections closed after a second idle or two requests, each
// request held to a rate of its own. Every object of the build comes once, on both roads.
TEST_F(Tool, installsFromAServerThatEndsConnectionsAndLimitsEachRequest) {
    app["Contents/Resources/more.pak"] = {test::pattern(3 * chunkSize + 3, 8), false};
    publish(1);
    server("keepalive_timeout 1s; keepalive_requests 2; limit_rate 16m;");
    const Manifest manifest = Manifest::parse(published(), PublicKey(signerKey()));
    std::set<std::string> expected;
    for (const Manifest::File& file : manifest.files)
        expected.insert(file.chunks.begin(), file.chunks.end());
    for (const char* connections : {"1", "8"}) {
        SCOPED_TRACE(connections);
        fs::remove_all(root());
        const Ran result = update({"--connections", connections});
        ASSERT_EQ(result.status, 0) << result.errText;
        std::vector<std::string> fetched = objectsFetched();
        std::sort(fetched.begin(), fetched.end());
        EXPECT_EQ(fetched, std::vector<std::string>(expected.begin(), expected.end()));
    }
}

TEST_F(Tool, reachesTheChannelThroughAProxyAndFailsOverADeadOne) {
    VELMORA_REQUIRE_TINYPROXY();
    publish(1);
    const test::Tinyproxy proxy(server().port());
    const Environment noProxy("no_proxy", std::nullopt), noProxyUpper("NO_PROXY", std::nullopt);
    for (const char* connections : {"1", "8"}) {
        SCOPED_TRACE(connections);
        fs::remove_all(root());
        const int before = proxy.connects();
        {
            const Environment https("https_proxy", proxy.url());
            const Ran result = update({"--connections", connections});
            ASSERT_EQ(result.status, 0) << result.errText;
        }
        // The manifest's connection, and the window's own when there is one.
        EXPECT_GE(proxy.connects() - before, std::string_view(connections) == "1" ? 1 : 2);
        EXPECT_EQ(test::slurp(bundle('A') / "Contents/Resources/world.pak"), world());
    }
    const int dead = test::freePort();
    for (const char* connections : {"1", "8"}) {
        SCOPED_TRACE(connections);
        fs::remove_all(root());
        const Environment https("https_proxy", "http://127.0.0.1:" + std::to_string(dead));
        const Ran result = update({"--connections", connections});
        EXPECT_EQ(result.status, 8) << result.errText;
    }
}

// The hosts of one channel in order of preference: a host that is not there is passed over, and
// one that is gives every file; each object is asked of it once.
TEST_F(Tool, installsFromTheFirstHostThatAnswersOfSeveral) {
    publish(1);
    const std::string nobody = "https://127.0.0.1:" + std::to_string(test::freePort()) + "/macos/";
    for (const char* connections : {"1", "8"}) {
        SCOPED_TRACE(connections);
        fs::remove_all(root());
        (void)objectsFetched();
        const Ran result = update({"--channel", nobody, "--channel", server().base(), "--ca",
                                   server().ca(), "--connections", connections});
        ASSERT_EQ(result.status, 0) << result.errText;
        const std::vector<std::string> fetched = objectsFetched();
        EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()).size(), fetched.size());
    }
    // None answers: the first host's failure, as with that host alone.
    const Ran none = update({"--channel", nobody, "--channel", nobody, "--ca", server().ca()});
    const Ran alone = update({"--channel", nobody, "--ca", server().ca()});
    EXPECT_EQ(alone.status, 8);
    EXPECT_EQ(none.status, alone.status);
    EXPECT_EQ(none.errText, alone.errText);
}

TEST_F(Tool, theInstalledBuildIsOnlyChecked) {
    publish(1);
    ASSERT_EQ(update().status, 0);
    (void)objectsFetched();
    const auto before = test::metadata(root());

    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline);
        const Ran result =
            update(offline ? std::vector<std::string>{"--offline"} : std::vector<std::string>{});
        ASSERT_EQ(result.status, 0) << result.errText;
        EXPECT_EQ(result.out, bundle('A').string() + "\n");
        for (const std::string& line : result.err)
            EXPECT_TRUE(line.starts_with("checking ")) << line;
        EXPECT_EQ(test::metadata(root()), before);
        EXPECT_TRUE(objectsFetched().empty());
    }
}

TEST_F(Tool, repairsADamagedFileWithOnlyItsDamagedChunk) {
    publish(1);
    ASSERT_EQ(update().status, 0);
    (void)objectsFetched();
    {
        std::fstream file(bundle('A') / "Contents/Resources/world.pak",
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(chunkSize + 10);
        file.put(static_cast<char>(world()[chunkSize + 10] ^ 1));
    }

    const Ran result = update();
    ASSERT_EQ(result.status, 0) << result.errText;
    EXPECT_EQ(result.out, bundle('B').string() + "\n");
    EXPECT_EQ(objectsFetched(), std::vector<std::string>{chunkName(world(), 1)});
    EXPECT_EQ(test::slurp(bundle('B') / "Contents/Resources/world.pak"), world());
    EXPECT_EQ(record(), recordOf('B'));
}

TEST_F(Tool, refusesABuildThatIsNotNewer) {
    struct Case {
        const char* name;
        std::int64_t build;
    };
    for (const Case& c : {Case{"lower build", 1}, Case{"same build, other bytes", 2}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        publish(2);
        ASSERT_EQ(update().status, 0);
        const auto before = test::metadata(root());

        app["Contents/Resources/notes.txt"].first = c.name;
        publish(c.build, {"--reset"}); // the publisher itself refuses it without
        const Ran result = update();
        EXPECT_EQ(result.status, 3) << result.errText;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.back(), "error: Game data could not be verified. Please retry.");
        EXPECT_EQ(test::metadata(root()), before);
    }
}

TEST_F(Tool, resumesAfterAnInterruptFetchingOnlyWhatIsMissing) {
    publish(1);
    // The second chunk of world.pak trickles, so the interrupt finds its transfer under way.
    const std::string slow = chunkName(world(), 1);
    server("location = /slow/objects/" + slow + " { alias @CHANNEL@/objects/" + slow +
           "; limit_rate 1k; }\n location /slow/ { alias @CHANNEL@/; }");
    // world.pak's second report comes after its first chunk, just before the slow download.
    int reports = 0;
    bool interrupted = false;
    const Ran stopped = update(
        {"--channel", server().url("/slow/"), "--ca", server().ca()}, [&](std::string_view line) {
            if (line.starts_with("installing ") && line.ends_with(" world.pak") && ++reports == 2) {
                interrupted = true;
                return true;
            }
            return false;
        });
    ASSERT_TRUE(interrupted) << stopped.errText;
    EXPECT_EQ(stopped.status, 130) << stopped.errText;
    EXPECT_EQ(stopped.err.back(), "Stopped.");
    EXPECT_FALSE(fs::exists(root() / "active"));
    EXPECT_EQ(load(root() / "A" / "staging.vlm"), published());

    const Ran resumed = update();
    ASSERT_EQ(resumed.status, 0) << resumed.errText;
    EXPECT_EQ(objectsFetched(), std::vector<std::string>{slow});
    EXPECT_EQ(test::slurp(bundle('A') / "Contents/Resources/world.pak"), world());
}

TEST_F(Tool, aNewBuildReusesUnchangedChunksAndEmptiesTheOldSlot) {
    publish(1);
    ASSERT_EQ(update().status, 0);
    (void)objectsFetched();

    // Build 2 changes the second chunk of world.pak only: into B, with one download.
    world()[chunkSize + 1] ^= 1;
    publish(2);
    ASSERT_EQ(update().status, 0);
    EXPECT_EQ(objectsFetched(), std::vector<std::string>{chunkName(world(), 1)});

    // Build 3 changes the first chunk: A is emptied of build 1 (and of what it gathered), and
    // all else comes from B.
    test::write(bundle('A') / "Contents/Resources/stray", "not in any build");
    world()[1] ^= 1;
    publish(3);
    const Ran result = update();
    ASSERT_EQ(result.status, 0) << result.errText;
    EXPECT_EQ(objectsFetched(), std::vector<std::string>{chunkName(world(), 0)});
    EXPECT_FALSE(fs::exists(bundle('A') / "Contents/Resources/stray"));
    EXPECT_EQ(test::slurp(bundle('A') / "Contents/Resources/world.pak"), world());
}

TEST_F(Tool, refusesABadChunkAndKeepsTheChunksBeforeIt) {
    publish(1);
    const fs::path object = channel() / "objects" / chunkName(world(), 1);
    const std::string good = test::slurp(object);
    struct Case {
        const char* name;
        std::string chunk;
    };
    const Case cases[] = {
        {"one byte short", good.substr(1)},
        {"one byte altered",
         good.substr(0, 100) + static_cast<char>(good[100] ^ 1) + good.substr(101)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
        std::ofstream(object, std::ios::binary | std::ios::trunc) << c.chunk;

        const Ran result = update();
        EXPECT_EQ(result.status, 3) << result.errText;
        EXPECT_FALSE(fs::exists(root() / "active"));
        EXPECT_EQ(test::slurp(bundle('A') / "Contents/Resources/world.pak"),
                  world().substr(0, chunkSize));
    }
}

TEST_F(Tool, stopsWhenTheVolumeIsFull) {
    const test::Volume volume(test::Volume::tmpfs, "40m");
    if (!volume.mounted())
        GTEST_SKIP() << "no small tmpfs for the data folder: " << volume.reason();
    moveRoot(volume.path());

    // 40 MiB cannot hold a chunk of 8 MiB and the 64 MiB margin.
    publish(1);
    const Ran result = update();
    EXPECT_EQ(result.status, 5) << result.errText;
    // Refused at the first chunk: the whole build and the margin are missing of what the volume
    // had free, which is what it has now (nothing is undone), in megabytes rounded up.
    std::int64_t build = 0;
    for (const auto& [path, file] : app)
        build += static_cast<std::int64_t>(file.first.size());
    const std::optional<std::int64_t> free = available(root());
    ASSERT_TRUE(free);
    const std::int64_t missing = build + spaceMargin - *free;
    EXPECT_EQ(result.err.back(),
              "error: Free up " + std::to_string((missing + 999'999) / 1'000'000) +
                  " MB more on the disk of " + root().string() + " and try again.");
    EXPECT_FALSE(fs::exists(root() / "active"));
}

// A data folder on a read-only volume, with or without its lock file: the installed build is
// played, offline and from a channel that has nothing newer, and a newer build fails at its first
// write with the volume's reason first and the status of other errors. Nothing is written.
TEST_F(Tool, playsAReadOnlyDataFolderAndFailsToUpdateIt) {
    publish(1);
    ASSERT_EQ(update().status, 0);
    // The channel as it was installed, served beside the one that gets a newer build.
    const Nginx& nginx = server();
    fs::copy(channel(), nginx.files() / "installed", fs::copy_options::recursive);
    publish(2);
    const fs::path data = root();
    const test::Volume view(data);
    if (!view.mounted())
        GTEST_SKIP() << view.reason();
    moveRoot(view.path());

    const std::vector<std::string> installed = {"--channel", nginx.url("/files/installed/"), "--ca",
                                                nginx.ca()};
    struct Case {
        const char* name;
        bool lockFile; // ".lock" is there
        std::vector<std::string> arguments;
        int status; // 0: the installed bundle is printed; else the update fails to make slot B
    };
    const Case cases[] = {
        {"offline", true, {"--offline"}, 0},
        {"nothing newer", true, installed, 0},
        {"a newer build", true, {}, 1},
        {"offline, without a lock file", false, {"--offline"}, 0},
        {"nothing newer, without a lock file", false, installed, 0},
        {"a newer build, without a lock file", false, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(data / ".lock");
        if (c.lockFile)
            test::write(data / ".lock", "");
        const auto before = test::metadata(data);
        const Ran result = update(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.errText;
        if (c.status == 0) {
            EXPECT_EQ(result.out, bundle('A').string() + "\n");
        } else {
            ASSERT_FALSE(result.err.empty());
            EXPECT_TRUE(result.err.back().starts_with("error: Read-only file system: ") &&
                        result.err.back().ends_with("/B"))
                << result.err.back();
        }
        EXPECT_EQ(test::metadata(data), before);
    }
}

// The spellings that velmora-publish verify takes for the same channel, and more.
TEST_F(Tool, aChannelWithDotSegmentsIsTheChannelTheyLeadTo) {
    publish(1);
    for (const char* path : {"/macos/", "/macos", "/x/../macos/", "/macos/./", "/files/../macos/",
                             "/macos/objects/..", "/x/y/../../macos"}) {
        SCOPED_TRACE(path);
        fs::remove_all(root());
        const Ran result = update({"--channel", server().url(path), "--ca", server().ca()});
        EXPECT_EQ(result.status, 0) << result.errText;
        EXPECT_EQ(result.out, bundle('A').string() + "\n");
        EXPECT_EQ(record(), recordOf('A'));
    }
}

// The CA bundle given with --ca, or else the one built in (VELMORA_CA_BUNDLE), is trusted
// instead of the system store, not beside it: naming another root, it refuses a server that only
// the system trusts. A build without one trusts the system store.
TEST_F(Tool, trustsTheCaGivenOrBuiltInAloneNotTheSystemStoreBesideIt) {
    publish(1);
    const test::SystemStore store({server().ca()});
    VELMORA_REQUIRE_SYSTEM_STORE(store);
    // Its certificate signed by the root built into velmora-update-bundled.
    const Nginx bundled(channel(), {}, false, {"ec", "sha256", VELMORA_BUNDLED_CERTIFICATE});
    const test::TempDir roots;
    const std::string other = test::authority(roots.path(), "Another CA").string();
    struct Case {
        const char* name;
        std::string program;
        const Nginx& server;
        std::vector<std::string> trust;
        int status;
    };
    const Case cases[] = {
        {"no --ca: the system store", VELMORA_UPDATE, server(), {}, 0},
        {"--ca of another root", VELMORA_UPDATE, server(), {"--ca", other}, 8},
        {"--ca of the server's root", VELMORA_UPDATE, server(), {"--ca", server().ca()}, 0},
        {"the bundle built in", VELMORA_UPDATE_BUNDLED, bundled, {}, 0},
        {"the bundle built in, not the system store", VELMORA_UPDATE_BUNDLED, server(), {}, 8},
        {"--ca instead of the bundle built in",
         VELMORA_UPDATE_BUNDLED,
         bundled,
         {"--ca", other},
         8},
        {"no bundle built in", VELMORA_UPDATE, bundled, {}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        std::vector<std::string> arguments{"--channel", c.server.base()};
        arguments.insert(arguments.end(), c.trust.begin(), c.trust.end());
        const Ran result = update(arguments, {}, c.program);
        EXPECT_EQ(result.status, c.status) << result.errText;
        if (result.status == 0) {
            EXPECT_EQ(record(), recordOf('A'));
        }
    }
    const Ran help = test::execute({VELMORA_UPDATE, "--help"});
    EXPECT_NE(help.out.find("the bundle built into this program"), std::string::npos) << help.out;
}

// The floor for TLS is the program's own, whatever the system's OpenSSL configuration allows.
TEST_F(Tool, refusesEveryServerBelowTheTlsFloorWhateverOpensslConfSays) {
    publish(1);
    const Environment lax("OPENSSL_CONF", test::laxOpenssl().string());
    for (const test::Offer& offer : test::offers()) {
        SCOPED_TRACE(offer.name);
        fs::remove_all(root());
        const Nginx offering(channel(), offer.extra, false, offer.certificate);
        const Ran result = update({"--channel", offering.base(), "--ca", offering.ca()});
        EXPECT_EQ(result.status, offer.refused ? 8 : 0) << result.errText;
        if (result.status == 0) {
            EXPECT_EQ(record(), recordOf('A'));
        } else {
            // A protocol below the floor fails the handshake; a weak certificate is named so.
            const bool weak = offer.certificate.key != "ec" || offer.certificate.digest != "sha256";
            ASSERT_FALSE(result.err.empty());
            EXPECT_EQ(result.err.back(),
                      weak ? "error: The update server’s certificate could not be verified: too "
                             "weak."
                           : "error: Check your internet connection and try again.");
        }
    }
}

// A server whose certificate the CA given signed but that is refused all the same says why, as
// the window would; the status stays that of a network error.
TEST_F(Tool, tellsWhyTheServersCertificateIsRefused) {
    publish(1);
    const test::TempDir made;
    const fs::path other = made.path() / "other";
    const fs::path expired = made.path() / "expired";
    for (const auto& [folder, address] : {std::pair{other, "127.0.0.2"}, {expired, "127.0.0.1"}})
        ASSERT_EQ(test::execute({"bash", VELMORA_SCRIPTS "/tls.sh", folder.string(), "2", address})
                      .status,
                  0);
    // The server's request signed again by the same CA, for two days of 2020.
    test::write(expired / "index.txt", "");
    test::write(expired / "ca.cnf",
                "[ca]\ndefault_ca = d\n[d]\ndatabase = " + (expired / "index.txt").string() +
                    "\nnew_certs_dir = " + expired.string() +
                    "\nserial = " + (expired / "ca.srl").string() +
                    "\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n[e]\n"
                    "basicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
                    "subjectAltName = IP:127.0.0.1\n");
    const test::Ran signed_ = test::execute({"openssl",     "ca",
                                             "-batch",      "-notext",
                                             "-config",     (expired / "ca.cnf").string(),
                                             "-cert",       (expired / "ca.pem").string(),
                                             "-keyfile",    (expired / "ca.key").string(),
                                             "-in",         (expired / "server.csr").string(),
                                             "-out",        (expired / "server.pem").string(),
                                             "-startdate",  "20200101000000Z",
                                             "-enddate",    "20200102000000Z",
                                             "-extensions", "e"});
    ASSERT_EQ(signed_.status, 0) << signed_.errText;
    struct Case {
        const char* name;
        fs::path folder;
        std::string line;
    };
    const Case cases[] = {
        {"for another address", other,
         "error: The update server’s certificate could not be verified: issued for another "
         "server."},
        {"expired", expired,
         "error: The update server’s certificate could not be verified: expired."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        const Nginx serving(channel(), {}, false, {"ec", "sha256", c.folder});
        const Ran result =
            update({"--channel", serving.base(), "--ca", (c.folder / "ca.pem").string()});
        EXPECT_EQ(result.status, 8) << result.errText;
        ASSERT_FALSE(result.err.empty());
        EXPECT_EQ(result.err.back(), c.line);
    }
}

TEST_F(Tool, exitsWithTheStatusOfEachKindOfError) {
    publish(1);
    const Nginx& nginx = server();
    test::write(nginx.files() / "empty" / "current.vlm", "");
    // Signed with the publisher's key, but not JSON.
    test::write(nginx.files() / "garbled" / "current.vlm", text(sign("{\"build\": ")));
    // The published body, then a NUL byte and more, all signed: not one JSON text either.
    const Bytes served = published();
    const std::string body(text(served).substr(text(served).find('\n') + 1));
    test::write(nginx.files() / "trailing" / "current.vlm", text(sign(body + '\0' + "{}")));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string line;
    };
    const std::string closed = "https://127.0.0.1:1/";
    const Case cases[] = {
        {"nothing published",
         {"--channel", nginx.url("/files/"), "--ca", nginx.ca()},
         6,
         "error: The update channel has no build of the game yet. Try again later."},
        {"empty manifest",
         {"--channel", nginx.url("/files/empty/"), "--ca", nginx.ca()},
         3,
         "error: Game data could not be verified. Please retry."},
        {"undecodable manifest",
         {"--channel", nginx.url("/files/garbled/"), "--ca", nginx.ca()},
         9,
         "error: Game data could not be verified. Please retry."},
        {"bytes after the manifest",
         {"--channel", nginx.url("/files/trailing/"), "--ca", nginx.ca()},
         9,
         "error: Game data could not be verified. Please retry."},
        {"untrusted server",
         {"--channel", nginx.base()},
         8,
         "error: The update server’s certificate could not be verified: issued by an authority "
         "the launcher does not trust."},
        {"a --ca file that is not there",
         {"--channel", nginx.base(), "--ca", "/nonexistent/ca.pem"},
         8,
         "error: The certificates to trust could not be read: /nonexistent/ca.pem"},
        {"refused connection",
         {"--channel", closed},
         8,
         "error: Check your internet connection and try again."},
        {"nothing installed, offline",
         {"--offline", "--uk"},
         6,
         "error: Гру ще не встановлено. Перевірте з’єднання з інтернетом і повторіть спробу."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran result = update(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.errText;
        ASSERT_FALSE(result.err.empty());
        EXPECT_EQ(result.err.back(), c.line);
    }

    // Another holder of the data folder's lock.
    const int lock = ::open((root() / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const Ran busy = update();
    ::close(lock);
    EXPECT_EQ(busy.status, 7) << busy.errText;
    EXPECT_EQ(busy.err.back(),
              "error: Another program is updating the game. Try again when it has finished.");

    // The reason, then the key file (its path shortened as every path of a line is).
    struct Key {
        const char* name;
        std::string content;
        int status;
        std::string reason;
    };
    const Key keys[] = {
        {"not base64", "not base64!", 3, "error: The publisher’s key file holds no key: "},
        // The private key given for the public one.
        {"a private key", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n", 3,
         "error: The publisher’s key file holds no key: "},
        // The platform's read error, as the window has it.
        {"not UTF-8", "\xff" + test::Signer().publicText(), 1,
         "error: " + std::generic_category().message(EILSEQ) + ": "},
    };
    for (const Key& k : keys) {
        SCOPED_TRACE(k.name);
        test::write(keyFile(), k.content);
        const Ran result = update();
        EXPECT_EQ(result.status, k.status);
        ASSERT_FALSE(result.err.empty());
        EXPECT_TRUE(result.err.back().starts_with(k.reason) &&
                    result.err.back().ends_with("/publisher.txt"))
            << result.err.back();
    }
}

TEST_F(Tool, answersWrongUsageWithStatus2) {
    const std::vector<std::vector<std::string>> cases{
        {"--root", "r", "--key", "k", "--channel", "http://127.0.0.1/macos/"},
        {"--root", "r", "--key", "k", "--channel", "ftp://127.0.0.1/macos/"},
        {"--key", "k", "--channel", "https://127.0.0.1/macos/"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--timeout", "0"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--colour"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--connections", "0"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--connections", "17"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--connections", "8x"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--max-rate", "0"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--max-rate", "100"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--max-rate", "5X"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--max-rate", "-5M"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--max-rate", "M"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--max-rate", "99999999G"},
        {"--root", "r", "--key", "k", "--channel", "https://h/macos/?build=2"},
        {"--root", "r", "--key", "k", "--channel", "https://h/macos/#current"},
        {"--root", "r", "--key", "k", "--channel", "https://h:port/macos/"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--timeout", "5", "--timeout=9"},
        // The hosts of one channel: up to 8, each an https URL.
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--channel", "http://g/"},
        {"--root",    "r",          "--key",     "k",          "--channel", "https://a/",
         "--channel", "https://b/", "--channel", "https://c/", "--channel", "https://d/",
         "--channel", "https://e/", "--channel", "https://f/", "--channel", "https://g/",
         "--channel", "https://h/", "--channel", "https://i/"},
    };
    for (const auto& arguments : cases) {
        std::vector<std::string> command{VELMORA_UPDATE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        SCOPED_TRACE(arguments.back());
        const Ran result = test::execute(command);
        EXPECT_EQ(result.status, 2);
        // The reason and where the rest is told, not the whole help.
        ASSERT_EQ(result.err.size(), 2U) << result.errText;
        EXPECT_TRUE(result.err[0].starts_with("velmora-update: ")) << result.err[0];
        EXPECT_EQ(result.err[1], "Try 'velmora-update --help' for more information.");
    }
    const Ran help = test::execute({VELMORA_UPDATE, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--channel URL"), std::string::npos);
    EXPECT_NE(help.out.find("may be given again, up to 8 times"), std::string::npos);
    const Ran version = test::execute({VELMORA_UPDATE, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "velmora-update 1.0\n");
}

} // namespace
} // namespace velmora
