#include "controller/model.h"
#include "platform/linux_platform.h"
#include "tests/controller/channel.h"
#include "tests/support/fake_platform.h"
#include "tests/support/game.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"

#include "engine/base/posix.h"
#include "engine/format/crypto.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "engine/net/download.h"
#include "engine/update/validate.h"

#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

constexpr int limit = 60'000; // milliseconds

// velmora-publish with arguments; its standard output, or a test failure. Run through the tests'
// own spawn rather than QProcess: a thread sanitizer cannot follow Qt's way of starting a child,
// and loses sight of this thread's locks after it.
std::string publish(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{VELMORA_PUBLISH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const Ran ran = spawn(command);
    if (ran.status != 0) {
        std::string err;
        for (const std::string& line : ran.err)
            err += line + "\n";
        ADD_FAILURE() << "velmora-publish failed (" << ran.status << "): " << err;
        return {};
    }
    return ran.out;
}

// The launcher's whole road: a published build on an HTTPS channel, the real Updater, the real
// verifier, and the game actually started. Only the desktop's answers are the fake's.
TEST(Play, installsFromTheChannelAndStartsTheGame) {
    VELMORA_REQUIRE_NGINX();
    const TempDir dir;
    const fs::path app = dir / "build" / "Velmora.app";
    const fs::path started = dir / "started";
    write(app / "Contents/Info.plist", infoPlist);
    write(app / executablePath, "#!/bin/sh\necho started > " + started.string() + "\n", true);
    const std::string data = pattern(8'388'608 + 1, 3); // two chunks
    write(app / "Contents/Resources/data.bin", data);

    const std::string key = (dir / "publisher.pem").string();
    const std::string publicText = publish({"keygen", key});
    ASSERT_FALSE(publicText.empty());
    publish({"build", "--key", key, "--build", "1", app.string(), (dir / "channel").string()});

    const Nginx nginx(dir / "channel");
    const Channel channel{nginx.base(), nginx.ca(), std::chrono::seconds(30)};
    FakePlatform platform(dir / "data");
    platform.publisher = QByteArray::fromStdString(publicText); // as published: with its newline
    platform.opener = [](const fs::path& bundle) { LinuxPlatform().open(bundle, {}); };

    Model model(
        platform,
        [channel](std::string_view name, std::stop_token stop) {
            return download(channel, name, stop);
        },
        VELMORA_CODESIGN);
    model.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return platform.terminated > 0 || !model.busy(); }, limit));
    ASSERT_FALSE(model.hasIssue()) << model.detail().toStdString();
    ASSERT_EQ(1u, platform.opened.size());
    EXPECT_TRUE(model.launching());

    // The bundle opened is a slot of the data folder holding exactly the published build.
    const fs::path bundle = platform.opened.front();
    EXPECT_EQ(platform.folder, bundle.parent_path().parent_path());
    const std::optional<Bytes> raw = fromBase64(publicText.substr(0, publicText.find('\n')));
    ASSERT_TRUE(raw);
    const Manifest manifest =
        Manifest::parse(load(dir / "channel" / manifestName), PublicKey(*raw));
    const fs::path verifier = VELMORA_CODESIGN;
    const Progress quiet = [](Phase, std::int64_t, std::int64_t, std::string_view) {};
    EXPECT_NO_THROW(validate({bundle, manifest, Phase::checking, quiet, verifier, {}, nullptr}));
    EXPECT_EQ(data, text(load(bundle / "Contents/Resources/data.bin")));
    EXPECT_EQ(static_cast<qint64>(manifest.total()), model.done());

    EXPECT_EQ(1, nginx.requests("/macos/current.vlm"));
    EXPECT_EQ(4, nginx.requestsUnder("/macos/objects/")); // plist, script, two data chunks

    // And the game really ran.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(started); }, limit));
}

} // namespace
} // namespace velmora::test
