#include "engine/base/posix.h"
#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/format/digest.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "tests/support/fixtures.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::Nginx;
using test::TempDir;
using test::write;

struct Result {
    int status = -1; // exit status; 128 + the signal's number when a signal ended it
    std::string out, err;
};

// Runs program (a path, or a name looked up on PATH) with args to completion, killed after two
// minutes at the latest. held, when given, runs while the program's first line on standard error
// waits (see test::Watch).
Result run(const std::string& program, const std::vector<std::string>& args,
           std::function<void()> held = {}) {
    std::vector<std::string> words = {
        program.find('/') == std::string::npos ? test::onPath(program).value_or(program) : program};
    words.insert(words.end(), args.begin(), args.end());
    const test::Ran ran = test::spawn(
        words, {.kill = {}, .deadline = std::chrono::seconds(120), .held = std::move(held)});
    EXPECT_FALSE(ran.timedOut) << program << " ran for two minutes";
    return {ran.status, ran.out, ran.errText};
}

Result publish(const std::vector<std::string>& args) {
    return run(VELMORA_PUBLISH, args);
}

bool hasOpenssl() {
    return test::onPath("openssl").has_value();
}

std::string contentOf(const fs::path& path) {
    const Bytes data = load(path);
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    if (fs::exists(folder))
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
    return names;
}

// The two files every bundle needs.
void minimal(const fs::path& app) {
    write(app / "Contents/Info.plist", test::infoPlist);
    write(app / executablePath, "#!/bin/sh\n", true);
}

void sparse(const fs::path& path, std::int64_t size) {
    write(path, "");
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
}

class Publish : public ::testing::Test {
  protected:
    TempDir dir;
    test::Signer signer;
    fs::path key = dir / "key.pem";
    fs::path app = dir / "Velmora.app";
    fs::path channel = dir / "channel";

    void SetUp() override { signer.save(key); }

    Result build(std::int64_t number, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"build", "--key", key.string(), "--build",
                                         std::to_string(number)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(app.string());
        args.push_back(channel.string());
        return publish(args);
    }

    Manifest current() const {
        return Manifest::parse(load(channel / manifestName), PublicKey(signer.publicKey()));
    }
};

TEST_F(Publish, roundTripGivesAManifestTheLauncherAcceptsWithEveryChunkStored) {
    // path -> (content, executable); the big file is one chunk plus one byte.
    const std::map<std::string, std::pair<std::string, bool>> files = {
        {"Contents/Info.plist", {std::string(test::infoPlist), false}},
        {std::string(executablePath), {"#!/bin/sh\necho game\n", true}},
        {"Contents/MacOS/helper", {"#!/bin/sh\n", true}},
        {"Contents/Resources/big.bin", {test::pattern(chunkSize + 1, 1), false}},
        {"Contents/Resources/copy.bin", {"same bytes", false}},
        {"Contents/Resources/empty", {"", false}},
        {"Contents/Resources/same.bin", {"same bytes", false}},
        {"Contents/Resources/\xc3\xbc-Z.txt", {"unicode name", false}},
        {"Contents/Resources/Z.txt", {"upper Z sorts before \xc3\xbc", false}},
    };
    for (const auto& [path, file] : files)
        write(app / path, file.first, file.second);
    fs::create_directories(app / "Contents/Resources/nothing-here"); // folders are not entries

    const Result result = build(7, {"--protocol", "2", "--minimum-launcher", "0"});
    ASSERT_EQ(0, result.status) << result.err;

    const Result key = publish({"pubkey", this->key.string()});
    ASSERT_EQ(0, key.status) << key.err;
    const Bytes signedBytes = load(channel / manifestName);
    EXPECT_EQ('\n', static_cast<char>(signedBytes.at(88)));
    const Manifest manifest = Manifest::parse(
        signedBytes, PublicKey(fromBase64(key.out.substr(0, key.out.size() - 1)).value()));
    EXPECT_EQ(7, manifest.build);
    EXPECT_EQ(2, manifest.protocolVersion);
    EXPECT_EQ(0, manifest.minimumLauncher);

    std::vector<std::string> paths;
    std::set<std::string> names;
    for (const Manifest::File& file : manifest.files) {
        SCOPED_TRACE(file.path);
        paths.push_back(file.path);
        ASSERT_TRUE(files.contains(file.path));
        const auto& [content, executable] = files.at(file.path);
        EXPECT_EQ(static_cast<std::int64_t>(content.size()), file.size);
        EXPECT_EQ(executable, file.executable);
        EXPECT_EQ(test::entry(file.path, content, executable)["chunks"],
                  nlohmann::json(file.chunks));
        for (std::size_t i = 0; i < file.chunks.size(); ++i) {
            EXPECT_EQ(content.substr(i * chunkSize, chunkSize),
                      contentOf(channel / objectFolder / file.chunks[i]));
            names.insert(file.chunks[i]);
        }
    }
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

TEST_F(Publish, republishingWritesNoObjectsAndRepairsADamagedOne) {
    minimal(app);
    write(app / "Contents/Resources/data", test::pattern(chunkSize + 100, 2));
    ASSERT_EQ(0, build(1).status);
    const std::set<std::string> objects = listing(channel / objectFolder);
    ASSERT_EQ(4u, objects.size());

    const Result again = build(2);
    ASSERT_EQ(0, again.status) << again.err;
    EXPECT_NE(std::string::npos, again.out.find("0 chunks new, 4 chunks reused")) << again.out;
    EXPECT_EQ(objects, listing(channel / objectFolder));
    EXPECT_EQ(2, current().build);

    // Same length, one byte changed: only a comparison of content notices.
    const std::string first = current().files.at(2).chunks.at(0);
    std::string damaged = contentOf(channel / objectFolder / first);
    damaged[12345] = static_cast<char>(damaged[12345] ^ 1);
    write(channel / objectFolder / first, damaged);
    const Result repaired = build(3);
    ASSERT_EQ(0, repaired.status) << repaired.err;
    EXPECT_NE(std::string::npos, repaired.out.find("1 chunks new, 3 chunks reused"))
        << repaired.out;
    EXPECT_EQ(first, digest(load(channel / objectFolder / first)));
    // Published files must be readable by the web server that serves the channel.
    EXPECT_EQ(0644,
              static_cast<int>(fs::status(channel / objectFolder / first).permissions()) & 0777);
    EXPECT_EQ(0644, static_cast<int>(fs::status(channel / manifestName).permissions()) & 0777);
}

TEST_F(Publish, refusalLeavesThePublishedBuildInPlace) {
    minimal(app);
    ASSERT_EQ(0, build(1).status);
    const std::string before = contentOf(channel / manifestName);
    ASSERT_EQ(0, ::mkfifo((app / "Contents/pipe").c_str(), 0600));
    EXPECT_EQ(1, build(2).status);
    EXPECT_EQ(before, contentOf(channel / manifestName));
}

// Each row starts from a channel that serves build 2 of a bundle and publishes onto it.
TEST_F(Publish, aBuildNumberMustGrowUnlessTheManifestComesOutTheSame) {
    struct Case {
        const char* name;
        std::int64_t build;
        std::function<void(const fs::path& app, const fs::path& channel)> change;
        std::vector<std::string> extra;
        int status;
        std::vector<std::string> says; // parts of the message
    };
    const test::Signer other;
    const std::vector<Case> cases = {
        {"lower build", 1, {}, {}, 1, {"serves build 2", "pass --build 3 or higher"}},
        {"same build, a file's content changed",
         2,
         [](const fs::path& app, const fs::path&) {
             write(app / "Contents/Resources/data", test::pattern(chunkSize + 100, 3));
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
             write(channel / manifestName, text(other.sign(test::body(9).dump())));
         },
         {},
         1,
         {"current.vlm is not signed with this key", "--reset"}},
        {"lower build with --reset", 1, {}, {"--reset"}, 0, {}},
        {"another key's manifest with --reset",
         1,
         [&other](const fs::path&, const fs::path& channel) {
             write(channel / manifestName, text(other.sign(test::body(9).dump())));
         },
         {"--reset"},
         0,
         {}},
        {"same build, same bundle", 2, {}, {}, 0, {}},
        {"higher build", 3, {}, {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        fs::remove_all(channel);
        minimal(app);
        write(app / "Contents/Resources/data", test::pattern(chunkSize + 100, 2));
        ASSERT_EQ(0, build(2).status);
        if (c.change)
            c.change(app, channel);
        const std::string before = contentOf(channel / manifestName);
        const std::set<std::string> objects = listing(channel / objectFolder);

        std::vector<std::string> extra = c.extra;
        extra.push_back("--quiet");
        const Result result = build(c.build, extra);
        EXPECT_EQ(c.status, result.status) << result.err;
        for (const std::string& part : c.says)
            EXPECT_NE(std::string::npos, result.err.find(part)) << result.err;
        if (c.status != 0) {
            EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
            EXPECT_EQ(before, contentOf(channel / manifestName));
            EXPECT_EQ(objects, listing(channel / objectFolder)); // nothing written
        } else {
            EXPECT_EQ(c.build, current().build);
        }
    }
}

TEST_F(Publish, logsOneProgressLinePerPercentWhenNotOnATerminalAndNoneWhenQuiet) {
    minimal(app);
    write(app / "Contents/Resources/data", test::pattern(3 * chunkSize, 5));
    const Result logged = build(1);
    ASSERT_EQ(0, logged.status) << logged.err;
    std::vector<std::int64_t> done;
    std::int64_t total = 0;
    std::istringstream lines(logged.err);
    for (std::string step, filename; lines >> step;) {
        std::int64_t d = 0;
        lines >> d >> total >> filename;
        EXPECT_EQ("publishing", step);
        done.push_back(d);
    }
    const std::int64_t bytes =
        3 * chunkSize + static_cast<std::int64_t>(test::infoPlist.size()) + 10;
    EXPECT_EQ(bytes, total);
    // Info.plist (0%), then Velmora (still 0%: no line), then each big chunk moves the percent.
    const auto plist = static_cast<std::int64_t>(test::infoPlist.size());
    EXPECT_EQ((std::vector<std::int64_t>{plist, plist + 10 + chunkSize, plist + 10 + 2 * chunkSize,
                                         bytes}),
              done);

    const Result quiet = build(2, {"--quiet"});
    ASSERT_EQ(0, quiet.status) << quiet.err;
    EXPECT_EQ("", quiet.err);
}

// A build job still writing a file: the publisher is held on its first progress line, after it
// has read the file's first chunk, while the file is touched; the rest of the file is then read.
TEST_F(Publish, refusesAFileThatChangesWhileItIsRead) {
    minimal(app);
    const fs::path changing = app / "Contents/A.bin"; // sorts first, so it is read first
    write(changing, test::pattern(2 * chunkSize + 1, 6));

    // The first chunk's object in place: the first line is on its way, and waits.
    const auto touch = [&] {
        bool written = false;
        for (int i = 0; i < 6000 && !written; ++i) {
            for (const std::string& name : listing(channel / objectFolder))
                written = written || !name.starts_with(".");
            if (!written)
                ::usleep(10'000);
        }
        EXPECT_TRUE(written) << "no object written within 60 s";
        const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}}; // a new modification time
        EXPECT_EQ(0, ::utimensat(AT_FDCWD, changing.c_str(), times, 0));
    };
    const Result result = run(
        VELMORA_PUBLISH,
        {"build", "--key", key.string(), "--build", "1", app.string(), channel.string()}, touch);
    EXPECT_EQ(1, result.status) << result.err;
    EXPECT_NE(
        std::string::npos,
        result.err.find("velmora-publish: Contents/A.bin changed while it was being published"))
        << result.err;
    EXPECT_FALSE(fs::exists(channel / manifestName));
}

// A republication of the very same build rewrites what went missing or was damaged.
TEST_F(Publish, theSameBuildAgainRepairsTheChannel) {
    minimal(app);
    write(app / "Contents/Resources/data", test::pattern(chunkSize + 100, 2));
    ASSERT_EQ(0, build(4).status);
    const std::string before = contentOf(channel / manifestName);
    const std::string first = current().files.at(2).chunks.at(0);
    write(channel / objectFolder / first, "damaged");
    fs::remove(channel / objectFolder / current().files.at(2).chunks.at(1));
    const Result again = build(4);
    ASSERT_EQ(0, again.status) << again.err;
    EXPECT_NE(std::string::npos, again.out.find("2 chunks new, 2 chunks reused")) << again.out;
    EXPECT_EQ(before, contentOf(channel / manifestName));
    EXPECT_EQ(first, digest(load(channel / objectFolder / first)));
}

// Each row starts from a valid bundle and breaks one thing.
struct Refusal {
    const char* name;
    const char* says; // part of the message
    std::function<void(const fs::path& app, const fs::path& dir)> breakIt;
    std::vector<std::string> extra = {}; // options after the standard ones
    std::string channel = "channel";     // relative to the test's folder
    int status = 1;
};

TEST(PublishRefusals, eachRefusalExitsNonZeroWithOneLineAndPublishesNothing) {
    const std::string longFolder = "Contents/Resources/" + std::string(200, 'n');
    const std::vector<Refusal> refusals = {
        {"symbolic link to a file", "symbolic link",
         [](const fs::path& app, const fs::path&) {
             fs::create_symlink("../Info.plist", app / "Contents/MacOS/link");
         }},
        {"symbolic link to a folder", "symbolic link",
         [](const fs::path& app, const fs::path& dir) {
             fs::create_directories(dir / "elsewhere");
             write(dir / "elsewhere/file", "x");
             fs::create_directory_symlink(dir / "elsewhere", app / "Contents/Frameworks");
         }},
        {"named pipe", "named pipe",
         [](const fs::path& app, const fs::path&) {
             ASSERT_EQ(0, ::mkfifo((app / "Contents/pipe").c_str(), 0600));
         }},
        {"paths equal but for ASCII case", "letter case",
         [](const fs::path& app, const fs::path&) {
             write(app / "Contents/Resources/Readme", "a");
             write(app / "Contents/Resources/README", "b");
         }},
        {"paths equal under Unicode lowercasing", "letter case",
         [](const fs::path& app, const fs::path&) {
             write(app / "Contents/R\xc3\xa9sum\xc3\xa9", "a"); // Résumé
             write(app / "Contents/R\xc3\x89SUM\xc3\x89", "b"); // RÉSUMÉ
         }},
        {"names equal under canonical equivalence",
         "Contents/caf\xc3\xa9 and Contents/cafe\xcc\x81 are one name",
         [](const fs::path& app, const fs::path&) {
             write(app / "Contents/caf\xc3\xa9", "a");  // é as one code point
             write(app / "Contents/cafe\xcc\x81", "b"); // e and a combining acute accent
         }},
        {"tab in a name (C0)", "Contents/a\\tb holds the control character U+0009",
         [](const fs::path& app, const fs::path&) { write(app / "Contents/a\tb", "x"); }},
        {"DEL in a name", "U+007F",
         [](const fs::path& app, const fs::path&) { write(app / "Contents/a\x7f", "x"); }},
        {"C1 control in a name", "U+0085",
         [](const fs::path& app, const fs::path&) { write(app / "Contents/a\xc2\x85", "x"); }},
        {"escape in a folder's name", "Contents/\\x1B[31m holds the control character U+001B",
         [](const fs::path& app, const fs::path&) { write(app / "Contents/\x1b[31m/file", "x"); }},
        {"Info.plist naming another identifier",
         "verifier refuses the bundle: Info.plist does "
         "not name the bundle identifier com.velmora.game",
         [](const fs::path& app, const fs::path&) {
             std::string plist(test::infoPlist);
             plist.replace(plist.find("com.velmora.game"), 16, "com.other.game");
             write(app / "Contents/Info.plist", plist);
         }},
        {"Info.plist that is not a property list", "verifier refuses the bundle: Info.plist",
         [](const fs::path& app, const fs::path&) {
             write(app / "Contents/Info.plist", "CFBundleIdentifier = com.velmora.game\n");
         }},
        {"Info.plist in another letter case",
         "verifier refuses the bundle: cannot open "
         "Contents/Info.plist",
         [](const fs::path& app, const fs::path&) {
             fs::rename(app / "Contents/Info.plist", app / "Contents/info.PLIST");
         }},
        {"executable that is not a program", "neither an ELF program nor a script",
         [](const fs::path& app, const fs::path&) {
             write(app / executablePath, "MZ not for this system", true);
         }},
        {"no Info.plist", "Info.plist",
         [](const fs::path& app, const fs::path&) { fs::remove(app / "Contents/Info.plist"); }},
        {"Info.plist outside Contents", "outside Contents",
         [](const fs::path& app, const fs::path&) {
             fs::rename(app / "Contents/Info.plist", app / "Info.plist");
         }},
        {"launcher not executable", "execute",
         [](const fs::path& app, const fs::path&) {
             fs::permissions(app / executablePath, fs::perms(0644));
         }},
        {"launcher executable by group and others only", "execute",
         [](const fs::path& app, const fs::path&) {
             fs::permissions(app / executablePath, fs::perms(0655));
         }},
        {"no launcher", "no Contents/MacOS/Velmora",
         [](const fs::path& app, const fs::path&) {
             fs::rename(app / executablePath, app / "Contents/MacOS/velmora");
         }},
        {"colon in a name", "colon",
         [](const fs::path& app, const fs::path&) { write(app / "Contents/a:b", "x"); }},
        {"backslash in a name", "backslash",
         [](const fs::path& app, const fs::path&) { write(app / "Contents/a\\b", "x"); }},
        {"name that is not UTF-8", "UTF-8",
         [](const fs::path& app, const fs::path&) { write(app / "Contents/\xff.txt", "x"); }},
        {"build number 0",
         "build number",
         [](const fs::path&, const fs::path&) {},
         {"--build", "0"}},
        {"negative build number",
         "build number",
         [](const fs::path&, const fs::path&) {},
         {"--build", "-3"}},
        {"protocol 0",
         "protocol",
         [](const fs::path&, const fs::path&) {},
         {"--build", "1", "--protocol", "0"}},
        {"build number not a number",
         "--build",
         [](const fs::path&, const fs::path&) {},
         {"--build", "12x"},
         "channel",
         2},
        {"build number beyond 64 bits",
         "--build",
         [](const fs::path&, const fs::path&) {},
         {"--build", "9223372036854775808"},
         "channel",
         2},
        {"file over 9,000,000,000 bytes", "9000000001 bytes",
         [](const fs::path& app, const fs::path&) {
             sparse(app / "Contents/huge", 9'000'000'001);
         }},
        {"total of exactly 9,000,000,000 bytes", "9000000000 bytes",
         [](const fs::path& app, const fs::path&) {
             const auto minimal = static_cast<std::int64_t>(test::infoPlist.size()) + 10;
             sparse(app / "Contents/a", 4'500'000'000);
             sparse(app / "Contents/b", 4'500'000'000 - minimal);
         }},
        {"20,000 files", "20000 files",
         [](const fs::path& app, const fs::path&) {
             for (int i = 0; i < 19'998; ++i)
                 write(app / "Contents/Resources" / std::to_string(i), "");
         }},
        {"manifest of 4,000,000 bytes or more", "manifest",
         [&longFolder](const fs::path& app, const fs::path&) {
             for (int i = 0; i < 15'000; ++i)
                 write(app / longFolder / std::to_string(i), "");
         }},
        {"channel inside the bundle",
         "inside the bundle",
         [](const fs::path&, const fs::path&) {},
         {},
         "Velmora.app/Contents/channel"},
        // The message names the folder; its line break must not make a second line.
        {"channel inside the bundle, named with a line break",
         "inside the bundle",
         [](const fs::path&, const fs::path&) {},
         {},
         "Velmora.app/Contents/chan\nvelmora-publish: forged"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const TempDir dir;
        const fs::path app = dir / "Velmora.app";
        minimal(app);
        refusal.breakIt(app, dir.path());
        const test::Signer signer;
        signer.save(dir / "key.pem");
        std::vector<std::string> args = {"build", "--key", (dir / "key.pem").string()};
        if (refusal.extra.empty() || refusal.extra.front() != "--build")
            args.insert(args.end(), {"--build", "1"});
        args.insert(args.end(), refusal.extra.begin(), refusal.extra.end());
        args.insert(args.end(), {app.string(), (dir / refusal.channel).string()});

        const Result result = publish(args);
        EXPECT_EQ(refusal.status, result.status) << result.err;
        EXPECT_TRUE(result.err.starts_with("velmora-publish: ")) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(refusal.says)) << result.err;
        EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
        EXPECT_FALSE(fs::exists(dir / refusal.channel / manifestName));
        EXPECT_TRUE(listing(dir / refusal.channel / objectFolder).empty());
    }
}

// Runs as nobody when the tests run as root, who may read and write everything: permissions
// mean something only to another user. Hands the whole folder to that user first.
std::vector<std::string> asOther(const fs::path& folder, std::vector<std::string> args) {
    if (::geteuid() != 0)
        return args;
    const uid_t nobody = 65534;
    if (::lchown(folder.c_str(), nobody, nobody) != 0)
        throw std::system_error(errno, std::generic_category(), folder.string());
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        if (::lchown(entry.path().c_str(), nobody, nobody) != 0)
            throw std::system_error(errno, std::generic_category(), entry.path().string());
    args.insert(args.begin(),
                {"--reuid=65534", "--regid=65534", "--clear-groups", VELMORA_PUBLISH});
    return args;
}

TEST(PublishErrors, eachSaysWhatIsWrongAndWhatToDo) {
    struct Case {
        const char* name;
        // Prepares the folder and gives the bundle and channel arguments.
        std::function<std::pair<fs::path, fs::path>(const fs::path& dir, const fs::path& app)>
            arrange;
        std::vector<std::string> says;
        int status = 1;
    };
    // Taken from the other user after asOther hands it everything.
    const auto lockLater = std::make_shared<std::vector<fs::path>>();
    const std::vector<Case> cases = {
        {"channel folder not writable",
         [](const fs::path& dir, const fs::path& app) {
             fs::create_directories(dir / "channel/objects");
             fs::permissions(dir / "channel", fs::perms(0555));
             // Unreadable: hashing it would fail on it, so the channel must be found first.
             write(app / "Contents/Resources/unreadable", "x");
             fs::permissions(app / "Contents/Resources/unreadable", fs::perms::none);
             return std::pair{app, dir / "channel"};
         },
         {"the channel folder", "cannot be written", "Permission denied"}},
        {"channel under a folder that may not be searched",
         [lockLater](const fs::path& dir, const fs::path& app) {
             fs::create_directories(dir / "locked/channel");
             fs::permissions(dir / "locked", fs::perms(0700));
             lockLater->push_back(dir / "locked");
             return std::pair{app, dir / "locked/channel"};
         },
         {"cannot reach the channel folder", "locked may not be searched"}},
        {"bundle under a folder that may not be searched",
         [lockLater](const fs::path& dir, const fs::path& app) {
             fs::create_directories(dir / "private");
             fs::rename(app, dir / "private/Velmora.app");
             fs::permissions(dir / "private", fs::perms(0700));
             lockLater->push_back(dir / "private");
             return std::pair{dir / "private/Velmora.app", dir / "channel"};
         },
         {"cannot reach the bundle", "private may not be searched"}},
        {"the bundle's Contents folder given",
         [](const fs::path& dir, const fs::path& app) {
             return std::pair{app / "Contents", dir / "channel"};
         },
         {"looks like the bundle's Contents folder", "pass the bundle that holds it"}},
        {"a folder without Contents",
         [](const fs::path& dir, const fs::path&) {
             fs::create_directories(dir / "empty");
             return std::pair{dir / "empty", dir / "channel"};
         },
         {"has no Contents folder", "Velmora.app"}},
        {"private key readable by others",
         [](const fs::path& dir, const fs::path& app) {
             fs::permissions(dir / "key.pem", fs::perms(0644));
             return std::pair{app, dir / "channel"};
         },
         {"warning: the private key", "(permissions 0644)", "chmod 600"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lockLater->clear();
        const TempDir dir;
        const fs::path app = dir / "Velmora.app";
        minimal(app);
        const test::Signer signer;
        signer.save(dir / "key.pem");
        const auto [bundle, channel] = c.arrange(dir.path(), app);
        std::vector<std::string> args =
            asOther(dir.path(), {"build", "--quiet", "--key", (dir / "key.pem").string(), "--build",
                                 "1", bundle.string(), channel.string()});
        for (const fs::path& folder : *lockLater) {
            if (::geteuid() == 0) {
                ASSERT_EQ(0, ::lchown(folder.c_str(), 0, 0));
            }
        }
        const Result result = ::geteuid() == 0 ? run("setpriv", args) : publish(args);
        EXPECT_EQ(c.status, result.status) << result.err;
        for (const std::string& part : c.says)
            EXPECT_NE(std::string::npos, result.err.find(part)) << result.err;
        EXPECT_EQ(std::string::npos, result.err.find("filesystem error")) << result.err;
        EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
    }
}

TEST_F(Publish, acceptsANegativeMinimumLauncher) {
    minimal(app);
    const Result result = build(4, {"--minimum-launcher", "-1"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(-1, current().minimumLauncher);
}

TEST_F(Publish, publishesABuildForANewerLauncher) {
    // This launcher refuses it as obsolete, which is the point: older launchers are told to update.
    minimal(app);
    const Result result = build(5, {"--minimum-launcher", "2"});
    ASSERT_EQ(0, result.status) << result.err;
    try {
        (void)current();
        FAIL() << "an obsolete manifest was accepted";
    } catch (const Failure& failure) {
        EXPECT_EQ(Failure::obsolete, failure.kind());
    }
}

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
    const test::Signer other;
    const auto resign = [this](const nlohmann::json& body) {
        write(channel / manifestName, text(signer.sign(body.dump())));
    };
    const std::string whole = "build 3: 3 files, 4 chunks (4 objects), " +
                              std::to_string(test::infoPlist.size() + 10 + chunkSize + 1) +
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
             write(channel / manifestName, text(other.sign(test::body(3).dump())));
         },
         https, "current.vlm is not signed with this key"},
        {"a name with a \"..\" component",
         [&](const fs::path&, const Manifest&) {
             nlohmann::json body = test::body(3);
             body["files"].push_back(test::entry("Contents/../x", "x"));
             resign(body);
         },
         folder, "current.vlm: Contents/../x has an empty, \".\" or \"..\" component"},
        {"names one under canonical equivalence",
         [&](const fs::path&, const Manifest&) {
             nlohmann::json body = test::body(3);
             body["files"].push_back(test::entry("Contents/caf\xc3\xa9", "a"));
             body["files"].push_back(test::entry("Contents/cafe\xcc\x81", "b"));
             resign(body);
         },
         folder, "are one name under Unicode canonical equivalence"},
        {"a plain http URL", {}, http, "over https only"},
    };
    const Nginx server(channel);
    const fs::path publicLine = dir / "publisher.txt";
    write(publicLine, signer.publicText() + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        fs::remove_all(channel);
        minimal(app);
        write(app / "Contents/Resources/data", test::pattern(chunkSize + 1, 8));
        ASSERT_EQ(0, build(3).status);
        if (c.breakIt)
            c.breakIt(channel, current());
        const std::string where = c.where == folder  ? channel.string()
                                  : c.where == https ? server.base()
                                                     : "http://127.0.0.1/macos/";
        const Result result =
            publish({"verify", "--quiet", "--key", (c.publicLine ? publicLine : key).string(),
                     "--ca", server.ca().string(), where});
        if (c.says.starts_with("build ")) {
            EXPECT_EQ(0, result.status) << result.err;
            EXPECT_EQ(c.says + "\n", result.out);
            continue;
        }
        EXPECT_EQ(1, result.status) << result.out;
        const std::string says =
            c.says.starts_with("objects/") ? c.says.substr(c.says.find(" is ")) : c.says;
        EXPECT_NE(std::string::npos, result.err.find(says)) << result.err;
        EXPECT_TRUE(result.err.starts_with("velmora-publish: ")) << result.err;
        EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
    }
}

TEST_F(Publish, pruneRemovesOnlyWhatTheLastBuildsDoNotNeedAndADryRunOnlyTells) {
    minimal(app);
    std::vector<std::string> only; // the object each build alone names
    for (int build = 1; build <= 3; ++build) {
        write(app / "Contents/Resources/data", "build " + std::to_string(build));
        ASSERT_EQ(0, this->build(build, {"--quiet"}).status);
        only.push_back(current().files.at(2).chunks.at(0));
    }
    const std::set<std::string> before = listing(channel / objectFolder);
    ASSERT_EQ(5u, before.size());
    EXPECT_EQ((std::set<std::string>{"1.vlm", "2.vlm", "3.vlm"}), listing(channel / "builds"));

    const Result dry = publish({"prune", channel.string(), "--keep", "2", "--dry-run"});
    ASSERT_EQ(0, dry.status) << dry.err;
    EXPECT_EQ("would remove builds/1.vlm\nwould remove objects/" + only[0] +
                  "\nwould remove 1 objects (7 bytes) and 1 manifests; kept builds 3 2 and "
                  "current.vlm\n",
              dry.out);
    EXPECT_EQ(before, listing(channel / objectFolder));
    EXPECT_EQ(3u, listing(channel / "builds").size());

    const Result pruned = publish({"prune", channel.string(), "--keep", "2"});
    ASSERT_EQ(0, pruned.status) << pruned.err;
    std::set<std::string> left = before;
    left.erase(only[0]);
    EXPECT_EQ(left, listing(channel / objectFolder));
    EXPECT_EQ((std::set<std::string>{"2.vlm", "3.vlm"}), listing(channel / "builds"));
    const Result verified = publish({"verify", "--key", key.string(), channel.string()});
    EXPECT_EQ(0, verified.status) << verified.err;

    // A channel published before builds/ existed: only current.vlm's objects are known.
    fs::remove_all(channel / "builds");
    ASSERT_EQ(0, publish({"prune", channel.string(), "--keep", "5"}).status);
    left.erase(only[1]);
    EXPECT_EQ(left, listing(channel / objectFolder));
}

TEST_F(Publish, pruneRemovesNothingWhenItCannotReadEveryManifest) {
    minimal(app);
    ASSERT_EQ(0, build(1, {"--quiet"}).status);
    write(app / "Contents/Resources/data", "2");
    ASSERT_EQ(0, build(2, {"--quiet"}).status);
    const std::set<std::string> objects = listing(channel / objectFolder);
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"a kept manifest that is not one",
         [this] { write(channel / "builds/7.vlm", "not a manifest"); },
         {"--keep", "1"},
         "builds/7.vlm is not a signed manifest"},
        {"a kept manifest that does not decode",
         [this] { write(channel / "builds/7.vlm", "signature\n{\"build\": 7"); },
         {"--keep", "1"},
         "parse error"},
        {"keep 0", [] {}, {"--keep", "0"}, "--keep needs 1 or more"},
        {"no current.vlm",
         [this] { fs::remove(channel / manifestName); },
         {"--keep", "1"},
         "has no current.vlm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string published = contentOf(channel / manifestName);
        c.breakIt();
        std::vector<std::string> args = {"prune", channel.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result result = publish(args);
        EXPECT_EQ(1, result.status);
        EXPECT_NE(std::string::npos, result.err.find(c.says)) << result.err;
        EXPECT_EQ(objects, listing(channel / objectFolder));
        fs::remove(channel / "builds/7.vlm");
        EXPECT_EQ((std::set<std::string>{"1.vlm", "2.vlm"}), listing(channel / "builds"));
        write(channel / manifestName, published);
    }
}

// The README's upload: objects first, current.vlm last, then verify over https. Between the two
// passes the live channel still serves the previous build whole.
TEST_F(Publish, theTwoPassUploadNeverShowsPlayersABrokenChannel) {
    VELMORA_REQUIRE_NGINX();
    if (!test::onPath("rsync"))
        GTEST_SKIP() << "rsync is not installed (apt-get install rsync)";
    const fs::path webRoot = dir / "www";
    fs::create_directories(webRoot);
    const Nginx server(webRoot);
    const std::string from = channel.string() + "/", to = webRoot.string() + "/";
    const auto objectsPass = [&] {
        return run("rsync", {"-a", "--exclude=/current.vlm", "--exclude=/builds/", from, to});
    };
    const auto manifestPass = [&] {
        // --checksum: the next current.vlm often has the same size, and within one second the
        // same time, which rsync's quick check would take for the same file.
        return run("rsync", {"-a", "--checksum", (channel / manifestName).string(), to});
    };
    const auto verify = [&] {
        return publish({"verify", "--quiet", "--key", key.string(), "--ca", server.ca().string(),
                        server.base()});
    };

    minimal(app);
    write(app / "Contents/Resources/data", test::pattern(chunkSize + 1, 9));
    ASSERT_EQ(0, build(1, {"--quiet"}).status);
    ASSERT_EQ(0, objectsPass().status);
    ASSERT_EQ(0, manifestPass().status);
    Result served = verify();
    EXPECT_EQ(0, served.status) << served.err;
    EXPECT_TRUE(served.out.starts_with("build 1: ")) << served.out;

    write(app / "Contents/Resources/data", test::pattern(chunkSize + 1, 10));
    ASSERT_EQ(0, build(2, {"--quiet"}).status);
    ASSERT_EQ(0, objectsPass().status);
    served = verify(); // the upload half done: build 1, every object still there
    EXPECT_EQ(0, served.status) << served.err;
    EXPECT_TRUE(served.out.starts_with("build 1: ")) << served.out;
    EXPECT_FALSE(fs::exists(webRoot / "builds"));
    ASSERT_EQ(0, manifestPass().status);
    served = verify();
    EXPECT_EQ(0, served.status) << served.err;
    EXPECT_TRUE(served.out.starts_with("build 2: ")) << served.out;

    // Pruned, then deleted on the host only now that current.vlm is in place.
    const std::set<std::string> objects = listing(webRoot / objectFolder);
    ASSERT_EQ(0, publish({"prune", channel.string(), "--keep", "1"}).status);
    ASSERT_EQ(0, run("rsync", {"-a", "--delete", "--exclude=/builds/", from, to}).status);
    EXPECT_EQ(listing(channel / objectFolder), listing(webRoot / objectFolder));
    EXPECT_LT(listing(webRoot / objectFolder).size(), objects.size());
    served = verify();
    EXPECT_EQ(0, served.status) << served.err;

    // The other order is what the two passes prevent: a manifest whose objects are not there.
    write(app / "Contents/Resources/data", test::pattern(chunkSize + 1, 11));
    ASSERT_EQ(0, build(3, {"--quiet"}).status);
    ASSERT_EQ(0, manifestPass().status);
    served = verify();
    EXPECT_EQ(1, served.status);
    EXPECT_NE(std::string::npos, served.err.find(" is not served")) << served.err;
}

bool base64Key(const std::string& line) {
    if (line.size() != 45 || line.back() != '\n')
        return false;
    const std::optional<Bytes> raw = fromBase64(line.substr(0, 44));
    return raw && raw->size() == PublicKey::size;
}

TEST(PublishKeys, keygenWritesAnOwnerOnlyKeyAndPrintsOnlyItsPublicLine) {
    const TempDir dir;
    const fs::path key = dir / "key.pem";
    // With no umask to help, the mode given at creation alone must keep the key private.
    const mode_t mask = ::umask(0);
    const Result made = publish({"keygen", key.string()});
    ::umask(mask);
    ASSERT_EQ(0, made.status) << made.err;
    EXPECT_EQ(0600, static_cast<int>(fs::status(key).permissions()));
    EXPECT_TRUE(base64Key(made.out)) << made.out;

    const std::string pem = contentOf(key);
    ASSERT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "not PEM PKCS#8";
    const std::string secret = pem.substr(28, pem.find('\n', 28) - 28);
    for (const std::string& printed : {made.out, made.err}) {
        EXPECT_EQ(std::string::npos, printed.find("PRIVATE"));
        EXPECT_EQ(std::string::npos, printed.find(secret));
    }

    const Result shown = publish({"pubkey", key.string()});
    ASSERT_EQ(0, shown.status) << shown.err;
    EXPECT_EQ(made.out, shown.out);
}

TEST(PublishKeys, keygenNeverReplacesOrFollowsWhatStandsAtTheKeyFile) {
    const TempDir dir;
    write(dir / "existing", "precious");
    fs::create_symlink(dir / "target", dir / "dangling");
    for (const char* name : {"existing", "dangling"}) {
        SCOPED_TRACE(name);
        const Result result = publish({"keygen", (dir / name).string()});
        EXPECT_EQ(1, result.status);
        EXPECT_TRUE(result.out.empty());
        EXPECT_TRUE(result.err.starts_with("velmora-publish: ")) << result.err;
    }
    EXPECT_EQ("precious", contentOf(dir / "existing"));
    EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(PublishKeys, pubkeyAgreesWithKeysMadeElsewhere) {
    const TempDir dir;
    const test::Signer signer;
    signer.save(dir / "signer.pem");
    const Result ours = publish({"pubkey", (dir / "signer.pem").string()});
    ASSERT_EQ(0, ours.status) << ours.err;
    EXPECT_EQ(signer.publicText() + "\n", ours.out);

    if (!hasOpenssl())
        GTEST_SKIP() << "openssl is not installed";
    const fs::path pem = dir / "openssl.pem", der = dir / "public.der";
    ASSERT_EQ(0, run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", pem.string()}).status);
    ASSERT_EQ(0, run("openssl", {"pkey", "-in", pem.string(), "-pubout", "-outform", "DER", "-out",
                                 der.string()})
                     .status);
    const Bytes encoded = load(der); // SubjectPublicKeyInfo: the raw key is its last 32 bytes
    ASSERT_GE(encoded.size(), PublicKey::size);
    const Result theirs = publish({"pubkey", pem.string()});
    ASSERT_EQ(0, theirs.status) << theirs.err;
    EXPECT_EQ(toBase64(std::span(encoded).last(PublicKey::size)) + "\n", theirs.out);
}

TEST(PublishKeys, pubkeyRefusesWhatIsNotAnUnencryptedEd25519Key) {
    const TempDir dir;
    write(dir / "text.pem", "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n");
    std::vector<std::string> files = {(dir / "missing.pem").string(), (dir / "text.pem").string()};
    if (hasOpenssl()) {
        ASSERT_EQ(0, run("openssl",
                         {"genpkey", "-algorithm", "x25519", "-out", (dir / "x25519.pem").string()})
                         .status);
        // Encrypted: must fail rather than wait for a passphrase.
        ASSERT_EQ(0, run("openssl", {"genpkey", "-algorithm", "ed25519", "-aes-256-cbc", "-pass",
                                     "pass:secret", "-out", (dir / "locked.pem").string()})
                         .status);
        files.push_back((dir / "x25519.pem").string());
        files.push_back((dir / "locked.pem").string());
    }
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const Result result = publish({"pubkey", file});
        EXPECT_EQ(1, result.status);
        EXPECT_TRUE(result.out.empty());
        EXPECT_TRUE(result.err.starts_with("velmora-publish: ")) << result.err;
    }
}

TEST(PublishCommandLine, answersHelpVersionAndRefusesWrongUse) {
    const TempDir dir;
    const std::string key = (dir / "key.pem").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out; // what stdout must contain; empty: stdout must be empty
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: velmora-publish keygen"},
        {{"--version"}, 0, "1.0"},
        {{"keygen", "--help"}, 0, "Usage: velmora-publish keygen KEYFILE"},
        {{"pubkey", "--help"}, 0, "Usage: velmora-publish pubkey KEYFILE"},
        {{"build", "--help"}, 0, "Usage: velmora-publish build"},
        {{"verify", "--help"}, 0, "Usage: velmora-publish verify"},
        {{"prune", "--help"}, 0, "Usage: velmora-publish prune"},
        {{"prune", "channel"}, 2, ""},
        {{"prune", "--keep", "two", "channel"}, 2, ""},
        {{"verify", "channel"}, 2, ""},
        {{"verify", "--key", key}, 2, ""},
        {{}, 2, ""},
        {{"publish"}, 2, ""},
        {{"keygen"}, 2, ""},
        {{"keygen", key, key}, 2, ""},
        {{"pubkey", "--force", key}, 2, ""},
        {{"build", "--key", key, "app", "channel"}, 2, ""},
        {{"build", "--build", "1", "app", "channel"}, 2, ""},
        {{"build", "--key", key, "--build", "1", "app"}, 2, ""},
        {{"build", "--key", key, "--build", "1", "--build", "2", "app", "channel"}, 2, ""},
        {{"build", "--key", key, "--build"}, 2, ""},
        {{"build", "--key", key, "--build=1", "--colour", "app", "channel"}, 2, ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args)
            line += arg + " ";
        SCOPED_TRACE(line);
        const Result result = publish(c.args);
        EXPECT_EQ(c.status, result.status) << result.err;
        if (c.out.empty())
            EXPECT_EQ("", result.out);
        else
            EXPECT_NE(std::string::npos, result.out.find(c.out)) << result.out;
        if (c.status != 0) {
            EXPECT_TRUE(result.err.starts_with("velmora-publish: ")) << result.err;
        }
    }
    EXPECT_FALSE(fs::exists(key));
}

} // namespace
} // namespace velmora
