#include "tests/tools/velmora-publish/publish.h"

#include "engine/format/digest.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/system_store.h"
#include "tests/support/tls_floor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Each row starts from a channel that serves build 3 and breaks one thing, then verifies it as a
// folder or over https from nginx.
TEST_F(Publish, verifyProvesAChannelOrNamesItsFirstFault) {
    VELMORA_REQUIRE_NGINX();
    enum Where { folder, https, http };
    struct Case {
        const char* name;
        std::function<void(const fs::path& channel, const Manifest& published)> breakIt;
        Where where;
        std::string says;
        bool publicLine = false; // the key as the public line's file instead of the private key
    };
    const Signer other;
    const auto resign = [this](const nlohmann::json& body) {
        write(channel / manifestName, text(signer.sign(body.dump())));
    };
    const std::string whole = "build 3: 3 files, 4 chunks (4 objects), " +
                              std::to_string(infoPlist.size() + 10 + chunkSize + 1) +
                              " bytes; every object is in place";
    const auto data = [](const Manifest& m) { return m.files.at(2).chunks; };
    const std::vector<Case> cases = {
        {"a whole channel", {}, folder, whole},
        {"a whole channel, public key line", {}, folder, whole, true},
        {"a whole channel over https", {}, https, whole, true},
        {"an object missing",
         [&](const fs::path& channel, const Manifest& m) {
             fs::remove(channel / objectFolder / data(m)[1]);
         },
         folder, "objects/" + std::string(64, '?') + " is missing"},
        {"an object missing over https",
         [&](const fs::path& channel, const Manifest& m) {
             fs::remove(channel / objectFolder / data(m)[0]);
         },
         https, " is not served"},
        {"an object damaged, same size",
         [&](const fs::path& channel, const Manifest& m) {
             write(channel / objectFolder / data(m)[1], "y");
         },
         folder, " is damaged"},
        {"an object damaged over https",
         [&](const fs::path& channel, const Manifest& m) {
             write(channel / objectFolder / data(m)[1], "y");
         },
         https, " is damaged"},
        {"an object cut short",
         [&](const fs::path& channel, const Manifest& m) {
             fs::resize_file(channel / objectFolder / data(m)[0], 5);
         },
         folder, " holds 5 bytes, not 8388608"},
        {"an object larger than a chunk",
         [&](const fs::path& channel, const Manifest& m) {
             fs::resize_file(channel / objectFolder / data(m)[1], chunkSize + 1);
         },
         folder, " holds 8388609 bytes, more than a launcher takes"},
        {"no current.vlm",
         [](const fs::path& channel, const Manifest&) { fs::remove(channel / manifestName); },
         folder, "has no current.vlm"},
        {"signed with another key",
         [&](const fs::path& channel, const Manifest&) {
             write(channel / manifestName, text(other.sign(body(3).dump())));
         },
         https, "current.vlm is not signed with this key"},
        {"a name with a \"..\" component",
         [&](const fs::path&, const Manifest&) {
             nlohmann::json body = test::body(3);
             body["files"].push_back(entry("Contents/../x", "x"));
             resign(body);
         },
         folder, "current.vlm: Contents/../x has an empty, \".\" or \"..\" component"},
        {"names one under canonical equivalence",
         [&](const fs::path&, const Manifest&) {
             nlohmann::json body = test::body(3);
             body["files"].push_back(entry("Contents/caf\xc3\xa9", "a"));
             body["files"].push_back(entry("Contents/cafe\xcc\x81", "b"));
             resign(body);
         },
         folder, "are one name under Unicode canonical equivalence"},
        {"a NUL byte and more after the body's object",
         [&](const fs::path& channel, const Manifest&) {
             const std::string served = slurp(channel / manifestName);
             const std::string body = served.substr(served.find('\n') + 1);
             write(channel / manifestName, text(signer.sign(body + '\0' + body)));
         },
         https, "parse error"},
        {"a plain http URL", {}, http, "over https only"},
    };
    const Nginx server(channel);
    const fs::path publicLine = dir / "publisher.txt";
    write(publicLine, signer.publicText() + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fresh(3, pattern(chunkSize + 1, 8)));
        if (c.breakIt)
            c.breakIt(channel, current());
        const std::string where = c.where == folder  ? channel.string()
                                  : c.where == https ? server.base()
                                                     : "http://127.0.0.1/macos/";
        const Ran result =
            publish({"verify", "--quiet", "--key", (c.publicLine ? publicLine : key).string(),
                     "--ca", server.ca().string(), where});
        if (c.says.starts_with("build ")) {
            EXPECT_EQ(0, result.status) << result.errText;
            EXPECT_EQ(c.says + "\n", result.out);
            continue;
        }
        EXPECT_EQ(1, result.status) << result.out;
        const std::string says =
            c.says.starts_with("objects/") ? c.says.substr(c.says.find(" is ")) : c.says;
        EXPECT_NE(std::string::npos, result.errText.find(says)) << result.errText;
        EXPECT_TRUE(result.errText.starts_with("velmora-publish: ")) << result.errText;
        EXPECT_EQ(1, std::count(result.errText.begin(), result.errText.end(), '\n'))
            << result.errText;
    }
}

// A channel's URL names one channel however it is spelled, as velmora-update takes it.
TEST_F(Publish, verifyTakesEverySpellingOfTheChannelsUrl) {
    VELMORA_REQUIRE_NGINX();
    ASSERT_TRUE(fresh(3, pattern(100, 8)));
    const Nginx server(channel);
    const std::string spellings[] = {"/macos/", "/macos", "/x/../macos/", "/macos/./"};
    for (const std::string& path : spellings) {
        SCOPED_TRACE(path);
        const Ran result = publish({"verify", "--quiet", "--key", key.string(), "--ca",
                                    server.ca().string(), server.url(path)});
        EXPECT_EQ(0, result.status) << result.errText;
    }
}

// --ca is trusted instead of the system store, not beside it, as by the launcher.
TEST_F(Publish, verifyTrustsTheGivenCaAloneNotTheSystemStoreBesideIt) {
    VELMORA_REQUIRE_NGINX();
    ASSERT_TRUE(fresh(3, pattern(100, 8)));
    const Nginx server(channel);
    const SystemStore store({server.ca()});
    VELMORA_REQUIRE_SYSTEM_STORE(store);
    const fs::path other = authority(dir.path(), "Another CA");
    struct Case {
        const char* name;
        std::vector<std::string> trust;
        int status;
    };
    const Case cases[] = {
        {"no --ca: the system store", {}, 0},
        {"--ca of another root", {"--ca", other.string()}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"verify", "--quiet", "--key", key.string()};
        arguments.insert(arguments.end(), c.trust.begin(), c.trust.end());
        arguments.push_back(server.base());
        const Ran result = publish(arguments);
        EXPECT_EQ(c.status, result.status) << result.errText;
    }
}

// The floor for TLS is the launcher's, whatever the system's OpenSSL configuration allows: what
// a launcher refuses, verify refuses.
TEST_F(Publish, verifyRefusesEveryServerBelowTheTlsFloorWhateverOpensslConfSays) {
    VELMORA_REQUIRE_NGINX();
    ASSERT_TRUE(fresh(3, pattern(100, 8)));
    const Environment lax("OPENSSL_CONF", laxOpenssl().string());
    for (const Offer& offer : offers()) {
        SCOPED_TRACE(offer.name);
        const Nginx server(channel, offer.extra, false, offer.certificate);
        const Ran result = publish({"verify", "--quiet", "--key", key.string(), "--ca",
                                    server.ca().string(), server.base()});
        EXPECT_EQ(offer.refused ? 1 : 0, result.status) << result.errText;
    }
}

// The URLs that velmora-update refuses as its --channel are verify's usage errors.
TEST_F(Publish, verifyRefusesAChannelUrlThatNamesNoChannel) {
    for (const char* url : {"https://127.0.0.1/macos/?build=2", "https://127.0.0.1/macos/#current",
                            "https://127.0.0.1:port/macos/"}) {
        SCOPED_TRACE(url);
        const Ran result = publish({"verify", "--key", key.string(), url});
        EXPECT_EQ(2, result.status) << result.errText;
        EXPECT_TRUE(result.errText.starts_with("velmora-publish: CHANNEL ")) << result.errText;
        EXPECT_NE(std::string::npos, result.errText.find(url)) << result.errText;
    }
}

// The README's upload: objects first, current.vlm last, then verify over https. Between the two
// passes the live channel still serves the previous build whole.
TEST_F(Publish, theTwoPassUploadNeverShowsPlayersABrokenChannel) {
    VELMORA_REQUIRE_NGINX();
    if (!onPath("rsync"))
        GTEST_SKIP() << "rsync is not installed (apt-get install rsync)";
    const fs::path webRoot = dir / "www";
    fs::create_directories(webRoot);
    const Nginx server(webRoot);
    const std::string from = channel.string() + "/", to = webRoot.string() + "/";
    const auto objectsPass = [&] {
        return execute({"rsync", "-a", "--exclude=/current.vlm", "--exclude=/builds/", from, to});
    };
    const auto manifestPass = [&] {
        // --checksum: the next current.vlm often has the same size, and within one second the
        // same time, which rsync's quick check would take for the same file.
        return execute({"rsync", "-a", "--checksum", (channel / manifestName).string(), to});
    };
    const auto verify = [&] {
        return publish({"verify", "--quiet", "--key", key.string(), "--ca", server.ca().string(),
                        server.base()});
    };

    write(app, game());
    write(app / "Contents/Resources/data", pattern(chunkSize + 1, 9));
    ASSERT_EQ(0, build(1, {"--quiet"}).status);
    ASSERT_EQ(0, objectsPass().status);
    ASSERT_EQ(0, manifestPass().status);
    Ran served = verify();
    EXPECT_EQ(0, served.status) << served.errText;
    EXPECT_TRUE(served.out.starts_with("build 1: ")) << served.out;

    write(app / "Contents/Resources/data", pattern(chunkSize + 1, 10));
    ASSERT_EQ(0, build(2, {"--quiet"}).status);
    ASSERT_EQ(0, objectsPass().status);
    served = verify(); // the upload half done: build 1, every object still there
    EXPECT_EQ(0, served.status) << served.errText;
    EXPECT_TRUE(served.out.starts_with("build 1: ")) << served.out;
    EXPECT_FALSE(fs::exists(webRoot / "builds"));
    ASSERT_EQ(0, manifestPass().status);
    served = verify();
    EXPECT_EQ(0, served.status) << served.errText;
    EXPECT_TRUE(served.out.starts_with("build 2: ")) << served.out;

    // Pruned, then deleted on the host only now that current.vlm is in place.
    const std::set<std::string> objects = listing(webRoot / objectFolder);
    ASSERT_EQ(0, publish({"prune", channel.string(), "--keep", "1"}).status);
    ASSERT_EQ(0, execute({"rsync", "-a", "--delete", "--exclude=/builds/", from, to}).status);
    EXPECT_EQ(listing(channel / objectFolder), listing(webRoot / objectFolder));
    EXPECT_LT(listing(webRoot / objectFolder).size(), objects.size());
    served = verify();
    EXPECT_EQ(0, served.status) << served.errText;

    // The other order is what the two passes prevent: a manifest whose objects are not there.
    write(app / "Contents/Resources/data", pattern(chunkSize + 1, 11));
    ASSERT_EQ(0, build(3, {"--quiet"}).status);
    ASSERT_EQ(0, manifestPass().status);
    served = verify();
    EXPECT_EQ(1, served.status);
    EXPECT_NE(std::string::npos, served.errText.find(" is not served")) << served.errText;
}

} // namespace
} // namespace velmora::test
