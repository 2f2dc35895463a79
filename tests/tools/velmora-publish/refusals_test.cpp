#include "tests/tools/velmora-publish/publish.h"

#include "engine/format/names.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// A file at path of size bytes, all of it a hole: it takes no room on the disk.
void sparse(const fs::path& path, std::int64_t size) {
    write(path, "");
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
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
    // A row's break that only adds a file at path.
    const auto adds = [](std::string path) {
        return [path](const fs::path& app, const fs::path&) { write(app / path, "x"); };
    };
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
         adds("Contents/a\tb")},
        {"DEL in a name", "U+007F", adds("Contents/a\x7f")},
        {"C1 control in a name", "U+0085", adds("Contents/a\xc2\x85")},
        {"escape in a folder's name", "Contents/\\x1B[31m holds the control character U+001B",
         adds("Contents/\x1b[31m/file")},
        {"Info.plist naming another identifier",
         "verifier refuses the bundle: Info.plist does "
         "not name the bundle identifier com.velmora.game",
         [](const fs::path& app, const fs::path&) {
             std::string plist(infoPlist);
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
        {"colon in a name", "colon", adds("Contents/a:b")},
        {"backslash in a name", "backslash", adds("Contents/a\\b")},
        {"name that is not UTF-8", "UTF-8", adds("Contents/\xff.txt")},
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
             const auto minimal = static_cast<std::int64_t>(infoPlist.size()) + 10;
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
        write(app, game());
        refusal.breakIt(app, dir.path());
        const Signer signer;
        signer.save(dir / "key.pem");
        std::vector<std::string> args = {"build", "--key", (dir / "key.pem").string()};
        if (refusal.extra.empty() || refusal.extra.front() != "--build")
            args.insert(args.end(), {"--build", "1"});
        args.insert(args.end(), refusal.extra.begin(), refusal.extra.end());
        args.insert(args.end(), {app.string(), (dir / refusal.channel).string()});

        const Ran result = publish(args);
        EXPECT_EQ(refusal.status, result.status) << result.errText;
        EXPECT_TRUE(result.errText.starts_with("velmora-publish: ")) << result.errText;
        EXPECT_NE(std::string::npos, result.errText.find(refusal.says)) << result.errText;
        EXPECT_EQ(1, std::count(result.errText.begin(), result.errText.end(), '\n'))
            << result.errText;
        EXPECT_FALSE(fs::exists(dir / refusal.channel / manifestName));
        EXPECT_TRUE(listing(dir / refusal.channel / objectFolder).empty());
    }
}

// The command that runs velmora-publish with args, as nobody when the tests run as root, who may
// read and write everything: permissions mean something only to another user. Hands the whole
// folder to that user first.
std::vector<std::string> asOther(const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), VELMORA_PUBLISH);
    if (::geteuid() != 0)
        return args;
    const uid_t nobody = 65534;
    if (::lchown(folder.c_str(), nobody, nobody) != 0)
        throw std::system_error(errno, std::generic_category(), folder.string());
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        if (::lchown(entry.path().c_str(), nobody, nobody) != 0)
            throw std::system_error(errno, std::generic_category(), entry.path().string());
    args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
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
        write(app, game());
        const Signer signer;
        signer.save(dir / "key.pem");
        const auto [bundle, channel] = c.arrange(dir.path(), app);
        const std::vector<std::string> command =
            asOther(dir.path(), {"build", "--quiet", "--key", (dir / "key.pem").string(), "--build",
                                 "1", bundle.string(), channel.string()});
        for (const fs::path& folder : *lockLater) {
            if (::geteuid() == 0) {
                ASSERT_EQ(0, ::lchown(folder.c_str(), 0, 0));
            }
        }
        const Ran result = execute(command);
        EXPECT_EQ(c.status, result.status) << result.errText;
        for (const std::string& part : c.says)
            EXPECT_NE(std::string::npos, result.errText.find(part)) << result.errText;
        EXPECT_EQ(std::string::npos, result.errText.find("filesystem error")) << result.errText;
        EXPECT_EQ(1, std::count(result.errText.begin(), result.errText.end(), '\n'))
            << result.errText;
    }
}

} // namespace
} // namespace velmora::test
