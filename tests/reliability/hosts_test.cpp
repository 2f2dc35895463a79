// A channel served by two hosts, one of which goes wrong: an origin of ours behind Debian's nginx
// that breaks its answers as each case says, and one that never does. Every byte is proved, so
// the update must install the build whenever the healthy host has every file, on both roads (one
// object at a time, the window of transfers), each object fetched once from a host that
// delivered it; and when no host is healthy it must fail as one faulty host alone makes it fail.
#include "tests/reliability/hosts.h"
#include "tests/reliability/stage.h"

#include "engine/base/posix.h"
#include "engine/errors/cause.h"
#include "engine/format/names.h"
#include "engine/net/download.h"
#include "engine/net/transfers.h"
#include "engine/store/data_folder.h"
#include "engine/update/updater.h"
#include "engine/update/windowed.h"
#include "tests/support/local.h"
#include "tests/support/origin_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

struct Road {
    const char* name;
    int connections; // 1: one object at a time, without a window
};
constexpr Road roads[] = {{"one at a time", 1}, {"the window", defaultConnections}};

// Build n: the large file of every build, and thirty files of 200 to 320 KB that change with each
// build, each one object, so that the window has many in flight and spreads them over the hosts;
// every other one compresses, and is fetched as its frame.
std::vector<File> build(int n) {
    std::vector<File> files = {
        {"Contents/Info.plist", std::string(infoPlist)},
        {std::string(executablePath), "#!/bin/sh\necho build " + std::to_string(n) + "\n", true},
        {"Contents/Resources/base.pak", pattern(chunkSize + 65'536, 1)},
    };
    for (int i = 0; i < 30; ++i) {
        const auto size = 200'000 + i * 4'099;
        const std::string line = "build " + std::to_string(n) + " part " + std::to_string(i) + "\n";
        std::string text;
        while (static_cast<int>(text.size()) < size)
            text += line;
        text.resize(static_cast<std::size_t>(size));
        files.push_back({"Contents/Resources/part/" + std::to_string(i) + ".dat",
                         i % 2 == 0 ? pattern(size, static_cast<unsigned>(100 * n + i)) : text});
    }
    return files;
}

class Hosts : public ::testing::Test {
  protected:
    static constexpr std::chrono::seconds timeout{2};

    void SetUp() override {
        VELMORA_REQUIRE_NGINX();
        for (const fs::path& folder : {good, bad})
            fs::create_directories(folder / objectFolder);
        healthy = std::make_unique<OriginServer>(good);
        faulty = std::make_unique<OriginServer>(bad);
        nginx = std::make_unique<Nginx>(good, healthy->location("/healthy/") +
                                                  faulty->location("/faulty/"));
        key = signer.publicKey();
        older = publish(1);
        publish(2);
        ASSERT_FALSE(run(roads[0], {"/healthy/"}).kind) << "the installation of build 2";
        fs::copy(root, saved, fs::copy_options::recursive);
        newest = publish(3);
        const Manifest three = Manifest::parse(newest, PublicKey(key));
        for (const Manifest::File& file : three.files)
            if (file.path.starts_with("Contents/Resources/part/") || file.path == executablePath)
                for (std::size_t k = 0; k < file.chunks.size(); ++k)
                    wanted.insert(file.frameLength(k) > 0 ? frameName(file.chunks[k])
                                                          : objectName(file.chunks[k]));
    }

    // Publishes build n to both origins' folders; returns its signed manifest.
    Bytes publish(int n) {
        Objects published;
        const Bytes manifest = test::publishFramed(published, signer, n, build(n));
        for (const auto& [name, content] : published)
            for (const fs::path& folder : {good, bad})
                write(folder / name, text(content));
        return manifest;
    }

    [[nodiscard]] Channel at(std::string_view location) const {
        Channel c = Channel::at(location.starts_with("https://") ? std::string(location)
                                                                 : nginx->url(location));
        c.ca = nginx->ca();
        c.timeout = timeout;
        return c;
    }

    // One update() of the data folder over road from the hosts at locations, in that order.
    Outcome run(const Road& road, const std::vector<std::string>& locations) {
        std::vector<Channel> hosts;
        for (const std::string& location : locations)
            hosts.push_back(at(location));
        return updateFrom(root, key, hosts, road.connections);
    }

    void restore() {
        fs::remove_all(root);
        fs::copy(saved, root, fs::copy_options::recursive);
    }

    TempDir temp;
    const fs::path good = temp / "healthy";
    const fs::path bad = temp / "faulty";
    const fs::path root = temp / "data";
    const fs::path saved = temp / "saved";
    Signer signer;
    Bytes key;
    Bytes older;                  // build 1's manifest, older than the one installed
    Bytes newest;                 // build 3's, the one to install
    std::set<std::string> wanted; // the objects the update from build 2 downloads
    std::unique_ptr<Nginx> nginx;
    // Last, so that they go first.
    std::unique_ptr<OriginServer> healthy;
    std::unique_ptr<OriginServer> faulty;
};

// A host that refuses connections: a port that was just free.
std::string refusing() {
    return "https://127.0.0.1:" + std::to_string(freePort()) + "/macos/";
}

struct Case {
    const char* name;
    // Makes the faulty host go wrong; returns its location (a URL where it is no host at all).
    std::function<std::string(OriginServer&, const fs::path& folder,
                              const std::set<std::string>& wanted, const Bytes& older)>
        fault;
};

const Case cases[] = {
    {"refused connections", [](OriginServer&, const fs::path&, const std::set<std::string>&,
                               const Bytes&) { return refusing(); }},
    {"connections reset in the body",
     [](OriginServer& o, const fs::path&, const std::set<std::string>&, const Bytes&) {
         o.set("objects/", {.kind = Fault::Kind::reset, .after = 1000});
         return std::string("/faulty/");
     }},
    {"503 for every file",
     [](OriginServer& o, const fs::path&, const std::set<std::string>&, const Bytes&) {
         o.set(std::string(manifestName), {.kind = Fault::Kind::status, .status = 503});
         o.set("objects/", {.kind = Fault::Kind::status, .status = 503});
         return std::string("/faulty/");
     }},
    {"404 for one object the manifest lists",
     [](OriginServer& o, const fs::path&, const std::set<std::string>& wanted, const Bytes&) {
         o.set(*wanted.begin(), {.kind = Fault::Kind::status, .status = 404});
         return std::string("/faulty/");
     }},
    {"a redirect for the manifest",
     [](OriginServer& o, const fs::path&, const std::set<std::string>&, const Bytes&) {
         o.set(std::string(manifestName), {.kind = Fault::Kind::redirect});
         return std::string("/faulty/");
     }},
    {"a stale manifest, older than the installed build",
     [](OriginServer&, const fs::path& folder, const std::set<std::string>&, const Bytes& older) {
         write(folder / manifestName, text(older));
         return std::string("/faulty/");
     }},
    {"a slow host",
     [](OriginServer& o, const fs::path&, const std::set<std::string>&, const Bytes&) {
         o.set("objects/", {.kind = Fault::Kind::trickle, .rate = 256 * 1024});
         return std::string("/faulty/");
     }},
    {"a body of other bytes",
     [](OriginServer& o, const fs::path&, const std::set<std::string>&, const Bytes&) {
         o.set("objects/", {.kind = Fault::Kind::wrong});
         return std::string("/faulty/");
     }},
    {"a body that stalls past the timeout",
     [](OriginServer& o, const fs::path&, const std::set<std::string>&, const Bytes&) {
         o.set("objects/", {.kind = Fault::Kind::stall, .after = 1000});
         return std::string("/faulty/");
     }},
};

// The faulty host first, as the preferred one: it is asked first for the manifest and gets its
// share of the objects until it fails one.
TEST_F(Hosts, installTheBuildWheneverOneHealthyHostHasEveryFile) {
    for (const Road& road : roads)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ": " + c.name);
            restore();
            faulty->clear();
            write(bad / manifestName, text(newest));
            const std::string location = c.fault(*faulty, bad, wanted, older);
            const std::map<std::string, std::int64_t> before = healthy->requests();
            const Outcome outcome = run(road, {location, "/healthy/"});
            ASSERT_FALSE(outcome.kind) << outcome.what;
            EXPECT_EQ(activeManifest(root), newest);
            // Every object from some host, none from the healthy one twice.
            const std::map<std::string, std::int64_t> after = healthy->requests();
            for (const std::string& name : wanted) {
                const auto was = before.find(name);
                const std::int64_t asked = after.at(name) - (was == before.end() ? 0 : was->second);
                EXPECT_LE(asked, 1) << name;
            }
        }
}

// With no healthy host the run fails as the faulty host alone makes it fail today.
TEST_F(Hosts, failAsOneFaultyHostDoesWhenNoneIsHealthy) {
    for (const Road& road : roads)
        for (const Case& c : cases) {
            if (std::string_view(c.name) == "a slow host")
                continue; // a slow host is a healthy one
            SCOPED_TRACE(std::string(road.name) + ": " + c.name);
            restore();
            faulty->clear();
            write(bad / manifestName, text(newest));
            const std::string location = c.fault(*faulty, bad, wanted, older);
            const Outcome alone = run(road, {location});
            ASSERT_TRUE(alone.kind);
            restore();
            const Outcome both = run(road, {location, location});
            ASSERT_TRUE(both.kind);
            EXPECT_EQ(*alone.kind, *both.kind) << alone.what << " | " << both.what;
            EXPECT_EQ(load(saved / DataFolder::recordName), load(root / DataFolder::recordName));
        }
}

} // namespace
} // namespace velmora::test
