/*
 * Tests the build command of velmora-publish by running the program on an app folder and reading
 * back the channel it writes: the signed manifest and the objects named by their chunks' digests.
 * The Publish fixture holds the app, the channel and the key, build runs the command, and current
 * gives the channel's parsed manifest. Many tests publish once, change the bundle or the channel,
 * publish again, and compare the counts of new and reused chunks. A refused build must leave the
 * earlier manifest byte for byte as it was.
 */
#include "tests/tools/velmora-publish/publish.h"

#include "engine/base/posix.h"
#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/format/digest.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Publishes a varied bundle, then parses the manifest with the public key that the pubkey command
// prints, and compares each entry and each stored chunk with the content written here.
TEST_F(Publish, roundTripGivesAManifestTheLauncherAcceptsWithEveryChunkStored) {
    // path -> (content, executable); the big file is one chunk plus one byte.
    const std::map<std::string, std::pair<std::string, bool>> files = {
        {"Contents/Info.plist", {std::string(infoPlist), false}},
        {std::string(executablePath), {"#!/bin/sh\necho game\n", true}},
        {"Contents/MacOS/helper", {"#!/bin/sh\n", true}},
        {"Contents/Resources/big.bin", {pattern(chunkSize + 1, 1), false}},
        {"Contents/Resources/copy.bin", {"same bytes", false}},
        {"Contents/Resources/empty", {"", false}},
        {"Contents/Resources/same.bin", {"same bytes", false}},
        {"Contents/Resources/\xc3\xbc-Z.txt", {"unicode name", false}},
        {"Contents/Resources/Z.txt", {"upper Z sorts before \xc3\xbc", false}},
    };
    for (const auto& [path, file] : files)
        write(app / path, file.first, file.second);
    fs::create_directories(app / "Contents/Resources/nothing-here"); // folders are not entries

    const Ran result = build(7, {"--protocol", "2", "--minimum-launcher", "0"});
    ASSERT_EQ(0, result.status) << result.errText;

    // The name key is already the new local variable inside its own initializer, so the fixture's
    // key file has to be reached through this.
    const Ran key = publish({"pubkey", this->key.string()});
    ASSERT_EQ(0, key.status) << key.errText;
    const Bytes signedBytes = load(channel / manifestName);
    EXPECT_EQ('\n', static_cast<char>(signedBytes.at(88)));
    // The last character of pubkey's output is dropped before decoding, as it ends the line and is
    // not part of the base64 text.
    const Manifest manifest = Manifest::parse(
        signedBytes, PublicKey(fromBase64(key.out.substr(0, key.out.size() - 1)).value()));
    EXPECT_EQ(7, manifest.build);
    EXPECT_EQ(2, manifest.protocolVersion);
    EXPECT_EQ(0, manifest.minimumLauncher);

    // Paths are kept in a vector because their order is checked below. Chunk names go into a set
    // because two files share a chunk.
    std::vector<std::string> paths;
    std::set<std::string> names;
    for (const Manifest::File& file : manifest.files) {
        SCOPED_TRACE(file.path);
        paths.push_back(file.path);
        // Stops here on an unexpected path, which would otherwise make the lookup below throw.
        ASSERT_TRUE(files.contains(file.path));
        const auto& [content, executable] = files.at(file.path);
        EXPECT_EQ(static_cast<std::int64_t>(content.size()), file.size);
        EXPECT_EQ(executable, file.executable);
        EXPECT_EQ(entry(file.path, content, executable)["chunks"], nlohmann::json(file.chunks));
        for (std::size_t i = 0; i < file.chunks.size(); ++i) {
            // Chunk i starts at i * chunkSize, and substr shortens the last one. For big.bin, with
            // chunkSize + 1 bytes, chunk 0 is full and chunk 1 is a single byte. The empty file
            // has no chunks, so this loop does not run for it.
            EXPECT_EQ(content.substr(i * chunkSize, chunkSize),
                      slurp(channel / objectFolder / file.chunks[i]));
            names.insert(file.chunks[i]);
        }
    }
    // The manifest must list the files in byte order. Strings compare as unsigned bytes, so Z.txt
    // comes before the name that starts with \xc3. The equality also shows that no file is missing
    // and that the empty folder was left out.
    std::vector<std::string> sorted;
    for (const auto& entry : files)
        sorted.push_back(entry.first); // std::map orders std::string bytewise
    EXPECT_EQ(sorted, paths);
    EXPECT_EQ(2u, std::find_if(manifest.files.begin(), manifest.files.end(), [](const auto& f) {
                      return f.path == "Contents/Resources/big.bin";
                  })->chunks.size());
    EXPECT_EQ(names, listing(channel / objectFolder)); // nothing else, no temporary left behind
    EXPECT_NE(std::string::npos, result.out.find("9 files")) << result.out;
    EXPECT_NE(std::string::npos, result.out.find(std::to_string(manifest.total()) + " bytes"));
    // Nine chunks in all (none for the empty file); the second "same bytes" finds its object
    // already written.
    EXPECT_NE(std::string::npos, result.out.find("8 chunks new, 1 chunks reused")) << result.out;
}

// Publishes the same bundle under growing build numbers, first onto intact objects and then onto
// one with a changed byte.
TEST_F(Publish, republishingWritesNoObjectsAndRepairsADamagedOne) {
    ASSERT_TRUE(fresh(1, pattern(chunkSize + 100, 2)));
    const std::set<std::string> objects = listing(channel / objectFolder);
    // The plist and the executable give one chunk each, and the data of chunkSize + 100 bytes
    // gives two.
    ASSERT_EQ(4u, objects.size());

    const Ran again = build(2);
    ASSERT_EQ(0, again.status) << again.errText;
    EXPECT_NE(std::string::npos, again.out.find("0 chunks new, 4 chunks reused")) << again.out;
    EXPECT_EQ(objects, listing(channel / objectFolder));
    EXPECT_EQ(2, current().build);

    // Same length, one byte changed: only a comparison of content notices.
    const std::string first = current().files.at(2).chunks.at(0);
    // Index 2 is the data file, which sorts after the plist and the executable. Its chunk 0 is the
    // full-sized one.
    std::string damaged = slurp(channel / objectFolder / first);
    // Flipping a bit guarantees that the byte differs, whatever it was.
    damaged[12345] = static_cast<char>(damaged[12345] ^ 1);
    write(channel / objectFolder / first, damaged);
    const Ran repaired = build(3);
    ASSERT_EQ(0, repaired.status) << repaired.errText;
    // A rewritten object counts as new, so one damaged object out of four gives 1 and 3.
    EXPECT_NE(std::string::npos, repaired.out.find("1 chunks new, 3 chunks reused"))
        << repaired.out;
    // An object is named by the digest of its content, so equality proves that the original bytes
    // are back.
    EXPECT_EQ(first, digest(load(channel / objectFolder / first)));
    // Published files must be readable by the web server that serves the channel.
    EXPECT_EQ(0644,
              static_cast<int>(fs::status(channel / objectFolder / first).permissions()) & 0777);
    EXPECT_EQ(0644, static_cast<int>(fs::status(channel / manifestName).permissions()) & 0777);
}

// A build that fails on the bundle must not touch the manifest already served.
TEST_F(Publish, refusalLeavesThePublishedBuildInPlace) {
    write(app, game());
    ASSERT_EQ(0, build(1).status);
    const std::string before = slurp(channel / manifestName);
    // A FIFO is neither a regular file nor a folder, so the bundle cannot be published as it
    // stands.
    ASSERT_EQ(0, ::mkfifo((app / "Contents/pipe").c_str(), 0600));
    EXPECT_EQ(1, build(2).status);
    EXPECT_EQ(before, slurp(channel / manifestName));
}

// Each row starts from a channel that serves build 2 of a bundle and publishes onto it.
TEST_F(Publish, aBuildNumberMustGrowUnlessTheManifestComesOutTheSame) {
    struct Case {
        const char* name;
        std::int64_t build;
        // Changes the bundle or the channel after build 2 is in place. It is empty in rows that
        // need no change.
        std::function<void(const fs::path& app, const fs::path& channel)> change;
        std::vector<std::string> extra;
        int status;
        std::vector<std::string> says; // parts of the message
    };
    // A second key, unlike the fixture's. The rows' lambdas hold it by reference, so it must be
    // declared before the table and outlive it.
    const Signer other;
    const std::vector<Case> cases = {
        {"lower build", 1, {}, {}, 1, {"serves build 2", "pass --build 3 or higher"}},
        {"same build, a file's content changed",
         2,
         [](const fs::path& app, const fs::path&) {
             // Another seed with the same size, so the content differs while the length does not.
             write(app / "Contents/Resources/data", pattern(chunkSize + 100, 3));
         },
         {},
         1,
         {"serves build 2", "another Contents/Resources/data", "--build 3"}},
        {"same build, one file fewer",
         2,
         [](const fs::path& app, const fs::path&) { fs::remove(app / "Contents/Resources/data"); },
         {},
         1,
         {"with Contents/Resources/data, which this bundle lacks", "--build 3"}},
        {"same build, one file more",
         2,
         [](const fs::path& app, const fs::path&) { write(app / "Contents/Resources/new", "x"); },
         {},
         1,
         {"without Contents/Resources/new", "--build 3"}},
        {"same build, another minimum launcher",
         2,
         {},
         {"--minimum-launcher", "0"},
         1,
         {"serves build 2", "--build 3"}},
        {"current manifest signed with another key",
         3,
         [&other](const fs::path&, const fs::path& channel) {
             // The foreign manifest is for build 9, and the row publishes build 3. The expected
             // message speaks of the key and not of the number, so the signature has to be judged
             // first.
             write(channel / manifestName, text(other.sign(body(9).dump())));
         },
         {},
         1,
         {"current.vlm is not signed with this key", "--reset"}},
        {"lower build with --reset", 1, {}, {"--reset"}, 0, {}},
        {"another key's manifest with --reset",
         1,
         [&other](const fs::path&, const fs::path& channel) {
             // The same foreign manifest as above, but --reset lets build 1 replace it despite its
             // key and its higher number.
             write(channel / manifestName, text(other.sign(body(9).dump())));
         },
         {"--reset"},
         0,
         {}},
        {"same build, same bundle", 2, {}, {}, 0, {}},
        {"higher build", 3, {}, {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets up build 2 again for each row, since earlier rows change the app and the channel.
        ASSERT_TRUE(fresh(2, pattern(chunkSize + 100, 2)));
        // Calling an empty std::function would throw.
        if (c.change)
            c.change(app, channel);
        // Taken after the change, because some rows replace the manifest themselves and that
        // replacement is what a refusal must preserve.
        const std::string before = slurp(channel / manifestName);
        const std::set<std::string> objects = listing(channel / objectFolder);

        std::vector<std::string> extra = c.extra;
        // Without progress lines the error stream holds just the message, which the count of line
        // feeds below relies on.
        extra.push_back("--quiet");
        const Ran result = build(c.build, extra);
        EXPECT_EQ(c.status, result.status) << result.errText;
        for (const std::string& part : c.says)
            EXPECT_NE(std::string::npos, result.errText.find(part)) << result.errText;
        if (c.status != 0) {
            EXPECT_EQ(1, std::count(result.errText.begin(), result.errText.end(), '\n'))
                << result.errText;
            EXPECT_EQ(before, slurp(channel / manifestName));
            EXPECT_EQ(objects, listing(channel / objectFolder)); // nothing written
        } else {
            EXPECT_EQ(c.build, current().build);
        }
    }
}

// Reads the progress lines from the error stream and checks at which byte counts they appear.
TEST_F(Publish, logsOneProgressLinePerPercentWhenNotOnATerminalAndNoneWhenQuiet) {
    write(app, game());
    write(app / "Contents/Resources/data", pattern(3 * chunkSize, 5));
    const Ran logged = build(1);
    ASSERT_EQ(0, logged.status) << logged.errText;
    std::vector<std::int64_t> done;
    std::int64_t total = 0;
    std::istringstream lines(logged.errText);
    // Each line is a step, the bytes done, the total and a file name. Splitting at white space
    // works because no name in this bundle contains any.
    for (std::string step, filename; lines >> step;) {
        std::int64_t d = 0;
        lines >> d >> total >> filename;
        EXPECT_EQ("publishing", step);
        done.push_back(d);
    }
    // Three full chunks, the plist, and the 10 bytes of the game's executable.
    const std::int64_t bytes = 3 * chunkSize + static_cast<std::int64_t>(infoPlist.size()) + 10;
    EXPECT_EQ(bytes, total);
    // Info.plist (0%), then Velmora (still 0%: no line), then each big chunk moves the percent.
    const auto plist = static_cast<std::int64_t>(infoPlist.size());
    // The executable brings the count to plist + 10 without a line of its own, so the second entry
    // already includes the first big chunk. The three chunks take the progress to about 33, 66 and
    // 100 percent.
    EXPECT_EQ((std::vector<std::int64_t>{plist, plist + 10 + chunkSize, plist + 10 + 2 * chunkSize,
                                         bytes}),
              done);

    const Ran quiet = build(2, {"--quiet"});
    ASSERT_EQ(0, quiet.status) << quiet.errText;
    EXPECT_EQ("", quiet.errText);
}

// A build job still writing a file: the publisher is held on its first progress line, after it
// has read the file's first chunk, while the file is touched; the rest of the file is then read.
TEST_F(Publish, refusesAFileThatChangesWhileItIsRead) {
    write(app, game());
    const fs::path changing = app / "Contents/A.bin"; // sorts first, so it is read first
    // Three chunks, the last of one byte, so two are still unread when the publisher is held after
    // the first.
    write(changing, pattern(2 * chunkSize + 1, 6));

    // The first chunk's object in place: the first line is on its way, and waits.
    const auto touch = [&] {
        // Polls up to 6000 times with 10 ms between, which makes the 60 s named in the message
        // below.
        bool written = false;
        for (int i = 0; i < 6000 && !written; ++i) {
            // Names that start with a dot do not count, so the wait ends just when an object
            // stands under its final name.
            for (const std::string& name : listing(channel / objectFolder))
                written = written || !name.starts_with(".");
            if (!written)
                ::usleep(10'000);
        }
        EXPECT_TRUE(written) << "no object written within 60 s";
        // The access time is left alone and the modification time is set to a fixed past moment.
        // Content and size stay the same, so the time is what gives the change away.
        const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}}; // a new modification time
        EXPECT_EQ(0, ::utimensat(AT_FDCWD, changing.c_str(), times, 0));
    };
    // Calls execute directly because the run needs the held callback. The deadline of two minutes
    // is longer than the callback's 60 s, so a publisher that writes nothing is reported by the
    // callback first.
    const Ran result = execute({VELMORA_PUBLISH, "build", "--key", key.string(), "--build", "1",
                                app.string(), channel.string()},
                               {.kill = {}, .deadline = std::chrono::minutes(2), .held = touch});
    EXPECT_EQ(1, result.status) << result.errText;
    EXPECT_NE(
        std::string::npos,
        result.errText.find("velmora-publish: Contents/A.bin changed while it was being published"))
        << result.errText;
    // This was the first publication, so a manifest here would mean that the changed file had been
    // published.
    EXPECT_FALSE(fs::exists(channel / manifestName));
}

// A republication of the very same build rewrites what went missing or was damaged.
TEST_F(Publish, theSameBuildAgainRepairsTheChannel) {
    // The build number stays at 4 throughout. That is allowed because the bundle is unchanged and
    // the manifest comes out the same.
    ASSERT_TRUE(fresh(4, pattern(chunkSize + 100, 2)));
    const std::string before = slurp(channel / manifestName);
    const std::string first = current().files.at(2).chunks.at(0);
    write(channel / objectFolder / first, "damaged");
    // The manifest can still be read after the damage above, since that touched an object and not
    // the manifest.
    fs::remove(channel / objectFolder / current().files.at(2).chunks.at(1));
    const Ran again = build(4);
    ASSERT_EQ(0, again.status) << again.errText;
    // The damaged and the missing chunk of the data file count as new, and those of the plist and
    // the executable as reused.
    EXPECT_NE(std::string::npos, again.out.find("2 chunks new, 2 chunks reused")) << again.out;
    EXPECT_EQ(before, slurp(channel / manifestName));
    EXPECT_EQ(first, digest(load(channel / objectFolder / first)));
}

// The value -1 must be read as the option's number, although it starts with a dash like an option.
TEST_F(Publish, acceptsANegativeMinimumLauncher) {
    write(app, game());
    const Ran result = build(4, {"--minimum-launcher", "-1"});
    ASSERT_EQ(0, result.status) << result.errText;
    EXPECT_EQ(-1, current().minimumLauncher);
}

TEST_F(Publish, publishesABuildForANewerLauncher) {
    // This launcher refuses it as obsolete, which is the point: older launchers are told to update.
    write(app, game());
    // Publishing must succeed even though parsing the result is refused below.
    const Ran result = build(5, {"--minimum-launcher", "2"});
    ASSERT_EQ(0, result.status) << result.errText;
    try {
        (void)current();
        // Reached if parsing did not throw. FAIL returns from the test, so the handler below does
        // not see it.
        FAIL() << "an obsolete manifest was accepted";
    } catch (const Failure& failure) {
        // The kind is checked as well, since a bad signature or a malformed manifest would also be
        // a failure.
        EXPECT_EQ(Failure::obsolete, failure.kind());
    }
}

} // namespace
} // namespace velmora::test
