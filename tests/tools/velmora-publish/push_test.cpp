// velmora-publish push against a real S3-compatible object store (OpenStack Swift with its s3api
// middleware, on 127.0.0.1), and players served from that store through a cache in front of it:
// Debian's nginx with proxy_cache, over HTTPS as the launcher requires.
#include "tests/tools/velmora-publish/publish.h"

#include "tests/support/local.h"
#include "tests/support/nginx.h"
#include "tests/support/swift.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

constexpr char bucket[] = "channel";

class Push : public Publish {
  protected:
    void SetUp() override {
        Publish::SetUp();
        VELMORA_REQUIRE_NGINX();
        VELMORA_REQUIRE_SWIFT();
        store = std::make_unique<Swift>();
        store->bucket(bucket);
        const std::string origin = store->publicUrl(bucket, "macos/");
        cache = std::make_unique<Nginx>(
            dir / "unused",
            "        location /cdn/ {\n"
            "            proxy_pass " +
                origin +
                ";\n"
                "            proxy_cache channel;\n"
                "            proxy_cache_revalidate on;\n"
                "        }\n",
            false, Certificate{},
            "    proxy_cache_path @DIR@/cache keys_zone=channel:4m use_temp_path=off;\n");
        write(dir / "publisher.txt", signer.publicText() + "\n");
    }

    // The keys of the store's publisher, as push takes them from the environment.
    [[nodiscard]] static std::vector<std::string> keys() {
        return {std::string("AWS_ACCESS_KEY_ID=") + Swift::accessKey,
                std::string("AWS_SECRET_ACCESS_KEY=") + Swift::secretKey};
    }

    // velmora-publish push of the channel folder to the store, players reaching it through the
    // cache; environment: the keys, or what stands in for them.
    // watch: for a push that shows its progress, which a test may stop at any line.
    Ran push(const std::vector<std::string>& environment = keys(), const Watch* watch = nullptr) {
        std::vector<std::string> arguments = {
            VELMORA_PUBLISH,  "push",
            "--key",          key.string(),
            "--endpoint",     store->endpoint(),
            "--public",       cache->url("/cdn/"),
            "--ca",           cache->ca().string(),
            channel.string(), std::string("s3://") + bucket + "/macos"};
        if (!watch)
            arguments.insert(arguments.begin() + 2, "--quiet");
        return spawn(arguments, watch ? *watch : Watch{}, environment);
    }

    // velmora-update of the data folder root from the cache in front of the store.
    Ran update(const fs::path& root) {
        return spawn({VELMORA_UPDATE, "--root", root.string(), "--channel", cache->url("/cdn/"),
                      "--ca", cache->ca().string(), "--key", (dir / "publisher.txt").string(),
                      "--codesign", VELMORA_CODESIGN});
    }

    // The build the data folder root has installed, as velmora-update --offline proves it.
    std::string installed(const fs::path& root) {
        const Ran ran = spawn({VELMORA_UPDATE, "--root", root.string(), "--channel",
                               cache->url("/cdn/"), "--key", (dir / "publisher.txt").string(),
                               "--codesign", VELMORA_CODESIGN, "--offline"});
        return ran.status == 0 ? slurp(fs::path(ran.out.substr(0, ran.out.find('\n'))) /
                                       "Contents/Resources/data")
                               : "";
    }

    std::unique_ptr<Swift> store;
    std::unique_ptr<Nginx> cache;
};

TEST_F(Push, sendsEachObjectOnceThenTheManifestAndPlayersInstallFromTheStore) {
    ASSERT_TRUE(fresh(1, pattern(chunkSize + 100, 1) + "one"));
    const Ran first = push();
    ASSERT_EQ(0, first.status) << first.errText;
    EXPECT_NE(first.out.find(" 0 already there, then current.vlm"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("every object is in place"), std::string::npos) << first.out;
    ASSERT_EQ(0, update(dir / "player").status);
    EXPECT_EQ(pattern(chunkSize + 100, 1) + "one", installed(dir / "player"));

    // The headers a CDN in front goes by, as the store gives them back.
    const Manifest one = current();
    const std::string object = objectName(one.files.back().chunks.front());
    for (const auto& [name, expected] :
         {std::pair{object, "Cache-Control: public, max-age=31536000, immutable"},
          std::pair{std::string(manifestName), "Cache-Control: no-cache"}}) {
        const Ran head = execute({"curl", "-sS", "-I", store->publicUrl(bucket, "macos/") + name});
        EXPECT_NE(head.out.find(expected), std::string::npos) << name << ":\n" << head.out;
    }

    // The next build shares its first chunk: that object stays, the rest goes.
    write(app / "Contents/Resources/data", pattern(chunkSize + 100, 1) + "two");
    ASSERT_EQ(0, build(2).status);
    const Ran second = push();
    ASSERT_EQ(0, second.status) << second.errText;
    EXPECT_EQ(std::string::npos, second.out.find(" 0 already there")) << second.out;
    ASSERT_EQ(0, update(dir / "player").status);
    EXPECT_EQ(pattern(chunkSize + 100, 1) + "two", installed(dir / "player"));
}

// A channel whose build lists deltas against the build before: push sends them with the rest, and
// a player of that build updates from the store by them.
TEST_F(Push, sendsTheDeltasAndPlayersUpdateByThem) {
    const auto publishAs = [&](std::int64_t number, const std::string& data) {
        fs::remove_all(app);
        write(app, game());
        write(app / "Contents/Resources/data", data);
        return build(number, {"--quiet", "--compress", "--level", "3"}).status == 0;
    };
    std::string data = pattern(chunkSize + 300'000, 5);
    ASSERT_TRUE(publishAs(1, data));
    ASSERT_EQ(0, push().status);
    ASSERT_EQ(0, update(dir / "player").status);
    for (std::size_t at = 50; at < data.size(); at += 100'000)
        data[at] = 'x';
    ASSERT_TRUE(publishAs(2, data));
    std::vector<std::string> deltas;
    for (const Manifest::File& file : current().files)
        for (const Manifest::Delta& delta : file.deltas)
            deltas.push_back(
                deltaName(file.chunks[static_cast<std::size_t>(delta.chunk)], delta.reference));
    ASSERT_FALSE(deltas.empty());

    const Ran pushed = push();
    ASSERT_EQ(0, pushed.status) << pushed.errText;
    for (const std::string& name : deltas) {
        const Ran head = execute({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                  store->publicUrl(bucket, "macos/") + name});
        EXPECT_EQ("200", head.out) << name;
    }
    const Ran updated = update(dir / "player");
    ASSERT_EQ(0, updated.status) << updated.errText;
    EXPECT_EQ(data, installed(dir / "player"));
}

// A push stopped before its end (here killed, once it has sent its first object) has sent
// some objects and not current.vlm: players still get the build before, whole, and the next push
// sends only what is missing.
TEST_F(Push, anInterruptedPushLeavesTheBuildBeforeAndTheNextOneCompletesIt) {
    ASSERT_TRUE(fresh(1, "one"));
    ASSERT_EQ(0, push().status);
    write(app / "Contents/Resources/data", pattern(3 * chunkSize, 7));
    ASSERT_EQ(0, build(2).status);
    const Manifest two = current();
    std::vector<std::string> chunks;
    for (const Manifest::File& file : two.files)
        if (file.path == "Contents/Resources/data")
            chunks = file.chunks;
    ASSERT_EQ(3U, chunks.size());
    // Its line for an object comes once the object is in the store.
    const std::string first = objectName(chunks.front());
    const Watch stop{.kill = [&](std::string_view line) {
        return line.starts_with("pushing") && line.ends_with(first);
    }};
    const Ran stopped = push(keys(), &stop);
    EXPECT_NE(0, stopped.status) << stopped.errText;
    ASSERT_FALSE(stopped.err.empty());

    ASSERT_EQ(0, update(dir / "player").status) << "the store serves the build before";
    EXPECT_EQ("one", installed(dir / "player"));

    const Ran resumed = push();
    ASSERT_EQ(0, resumed.status) << resumed.errText;
    // What the stopped push sent is kept: the objects of build 2 it sent are not sent again.
    EXPECT_EQ(std::string::npos, resumed.out.find("pushed 3 objects")) << resumed.out;
    EXPECT_EQ(std::string::npos, resumed.out.find(" 2 already there")) << resumed.out;
    ASSERT_EQ(0, update(dir / "player").status);
    EXPECT_EQ(pattern(3 * chunkSize, 7), installed(dir / "player"));
}

// The keys come from the environment or from the shared credentials file, and are never printed,
// not even when the store refuses them.
TEST_F(Push, takesItsKeysFromTheEnvironmentOrAFileAndNeverPrintsThem) {
    ASSERT_TRUE(fresh(1, "one"));
    const fs::path file = dir / "credentials";
    write(file, std::string("[default]\naws_access_key_id = nobody\naws_secret_access_key = x\n"
                            "[release]\naws_access_key_id = ") +
                    Swift::accessKey + "\naws_secret_access_key = " + Swift::secretKey + "\n");
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"no keys anywhere",
         {"AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY=",
          "AWS_SHARED_CREDENTIALS_FILE=" + (dir / "none").string()},
         1,
         "no keys for the store"},
        {"a wrong secret",
         {std::string("AWS_ACCESS_KEY_ID=") + Swift::accessKey, "AWS_SECRET_ACCESS_KEY=wrong"},
         1,
         "the store answered 403"},
        {"a profile of the file",
         {"AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY=",
          "AWS_SHARED_CREDENTIALS_FILE=" + file.string(), "AWS_PROFILE=release"},
         0,
         "every object is in place"},
        {"the environment", keys(), 0, "every object is in place"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = push(c.environment);
        EXPECT_EQ(c.status, ran.status) << ran.errText;
        EXPECT_NE((ran.out + ran.errText).find(c.says), std::string::npos)
            << ran.out << ran.errText;
        for (const std::string_view secret :
             {std::string_view(Swift::secretKey), std::string_view("=wrong")})
            EXPECT_EQ(std::string::npos, (ran.out + ran.errText).find(secret));
    }
}

} // namespace
} // namespace velmora::test
