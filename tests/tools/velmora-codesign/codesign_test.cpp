/*
 * Tests the property list check directly on XML strings, and the velmora-codesign program as a
 * child process whose exit status and output are compared with what is expected. The verification
 * test builds a good Bundle for each row, lets the row's change spoil one thing in it, and then
 * runs the program on the folder. Status 0 means accepted, 1 means the bundle was refused, and 2
 * means the arguments were wrong. Since a row starts from a good bundle, its refusal can be put
 * down to its one change.
 */
#include "engine/format/names.h"
#include "tests/support/files.h"
#include "tests/support/game.h"
#include "tests/support/process.h"
#include "tools/velmora-codesign/plist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Runs the tool with arguments to its end.
test::Ran codesign(const std::vector<std::string>& arguments) {
    // The program's path goes first and the arguments follow, because execute takes the whole
    // command as one list.
    std::vector<std::string> words{VELMORA_CODESIGN};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return test::execute(words);
}

// Calls plist::refusal without starting the program. It gives no value for an accepted list and
// the reason as text otherwise, so acceptance is the absence of a value.
TEST(Plist, acceptsOnlyTheGamesPropertyList) {
    // Each fragment is a whole key with its value, so that a row can reorder, omit, repeat or nest
    // the pairs without writing them out again.
    const std::string id = "<key>CFBundleIdentifier</key><string>com.velmora.game</string>";
    const std::string exe = "<key>CFBundleExecutable</key><string>Velmora</string>";
    struct Case {
        const char* name;
        std::string xml;
        bool accepted;
    };
    // The rows fix how values are compared. CDATA gives the same text and is accepted, while a
    // leading space, another letter case or an element inside the string is refused. A repeated
    // key is refused even when both values agree, and an entity is refused even when it would
    // expand to the right identifier.
    const Case cases[] = {
        {"the game's", std::string(test::infoPlist), true},
        {"the keys in the other order", test::plistDict(exe + id), true},
        {"the identifier in CDATA",
         test::plistDict(
             "<key>CFBundleIdentifier</key><string><![CDATA[com.velmora.game]]></string>" + exe),
         true},
        {"not XML", "CFBundleIdentifier com.velmora.game CFBundleExecutable Velmora", false},
        {"unclosed",
         [&] {
             // Cuts the text just before the dict's end tag. Both pairs stay whole, so a reader
             // that stopped once it had found them would wrongly accept this row.
             const std::string whole = test::plistDict(id + exe);
             return whole.substr(0, whole.find("</dict>"));
         }(),
         false},
        {"empty", "", false},
        {"another root", "<dict>" + id + exe + "</dict>", false},
        {"an array at the top", "<plist><array><dict>" + id + exe + "</dict></array></plist>",
         false},
        {"a second object after the dict", "<plist><dict>" + id + exe + "</dict><dict/></plist>",
         false},
        {"text beside the dict", "<plist>x<dict>" + id + exe + "</dict></plist>", false},
        {"a namespaced root", "<p:plist xmlns:p=\"urn:x\"><dict>" + id + exe + "</dict></p:plist>",
         false},
        {"the identifier missing", test::plistDict(exe), false},
        {"the executable missing", test::plistDict(id), false},
        {"another identifier",
         test::plistDict("<key>CFBundleIdentifier</key><string>com.velmora.gamf</string>" + exe),
         false},
        {"the identifier with a space",
         test::plistDict("<key>CFBundleIdentifier</key><string> com.velmora.game</string>" + exe),
         false},
        {"another executable",
         test::plistDict(id + "<key>CFBundleExecutable</key><string>velmora</string>"), false},
        {"the identifier as data",
         test::plistDict("<key>CFBundleIdentifier</key><data>com.velmora.game</data>" + exe),
         false},
        {"the identifier split by an element",
         test::plistDict("<key>CFBundleIdentifier</key><string>com.<b/>velmora.game</string>" +
                         exe),
         false},
        {"the identifier given twice", test::plistDict(id + exe + id), false},
        {"the identifier given twice, differently",
         test::plistDict(id + exe + "<key>CFBundleIdentifier</key><string>x</string>"), false},
        {"a key without a value", test::plistDict(id + exe + "<key>Dangling</key>"), false},
        {"the keys only in a nested dict",
         test::plistDict("<key>Inner</key><dict>" + id + exe + "</dict>"), false},
        {"the identifier through an internal entity",
         R"(<?xml version="1.0"?><!DOCTYPE plist [<!ENTITY id "com.velmora.game">]>)"
         "<plist><dict><key>CFBundleIdentifier</key><string>&id;</string>" +
             exe + "</dict></plist>",
         false},
        {"the identifier through an external entity",
         R"(<?xml version="1.0"?><!DOCTYPE plist [<!ENTITY id SYSTEM "/etc/hostname">]>)"
         "<plist><dict><key>CFBundleIdentifier</key><string>&id;</string>" +
             exe + "</dict></plist>",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> refusal = plist::refusal(c.xml);
        // When a good list is refused, the reason is printed with the failure. A bad list that was
        // accepted has no reason, hence the empty fallback.
        EXPECT_EQ(c.accepted, !refusal) << refusal.value_or("");
    }
}

// A bundle the verifier accepts, for a change to spoil it.
struct Bundle {
    // The order of these members matters: they are initialized as declared, folder is built from
    // dir, and executable from folder.
    test::TempDir dir;
    fs::path folder = dir / "Velmora.app";
    fs::path executable = folder / executablePath;

    // The game, its executable a script or, with elf, a copy of /bin/true.
    explicit Bundle(bool elf) {
        // Writes the complete game first, so the plist and the folders exist whichever kind of
        // executable is wanted.
        test::write(folder, test::game());
        if (elf) {
            // The game has already put a script at this path, and copy_file would fail on an
            // existing target without overwrite_existing.
            fs::copy_file("/bin/true", executable, fs::copy_options::overwrite_existing);
            // Sets the mode outright, so that the rows do not depend on the mode the copy ends up
            // with.
            fs::permissions(executable, fs::perms(0755));
        }
    }
};

// Runs the program once per row on a bundle of its own. Both an ELF program and a script must
// pass, and the other rows must be refused with a single message.
TEST(Codesign, verifiesTheBundleItIsGiven) {
    struct Case {
        const char* name;
        bool elf;
        std::function<void(const Bundle&)> change;
        int status;
    };
    // Makes a change that replaces the plist with xml. The inner lambda keeps a view, not a copy,
    // and runs later in the loop, so xml must outlive the table. String literals do, but a
    // temporary std::string would leave the view dangling.
    const auto plist = [](std::string_view xml) {
        return [xml](const Bundle& b) { test::write(b.folder / "Contents/Info.plist", xml); };
    };
    const Case cases[] = {
        {"an ELF program", true, [](const Bundle&) {}, 0},
        {"a script", false, [](const Bundle&) {}, 0},
        {"the plist missing", true,
         [](const Bundle& b) { fs::remove(b.folder / "Contents/Info.plist"); }, 1},
        {"the plist malformed", true, plist("<plist><dict></plist>"), 1},
        {"another identifier", true,
         plist("<plist><dict><key>CFBundleIdentifier</key><string>com.other</string>"
               "<key>CFBundleExecutable</key><string>Velmora</string></dict></plist>"),
         1},
        {"another executable name", true,
         plist("<plist><dict><key>CFBundleIdentifier</key><string>com.velmora.game</string>"
               "<key>CFBundleExecutable</key><string>Game</string></dict></plist>"),
         1},
        // The refusal names the key; its line break must not make a second line.
        {"a key repeated, named with a line break", true,
         plist("<plist><dict><key>CFBundleIdentifier</key><string>com.velmora.game</string>"
               "<key>CFBundleExecutable</key><string>Velmora</string>"
               "<key>A\nvelmora-codesign: forged</key><string>1</string>"
               "<key>A\nvelmora-codesign: forged</key><string>2</string></dict></plist>"),
         1},
        {"the plist a link", true,
         [](const Bundle& b) {
             // The good plist moves out of the bundle and a link takes its place. Its content can
             // still be read through the link, so the link itself must be the reason for the
             // refusal.
             fs::rename(b.folder / "Contents/Info.plist", b.dir / "Info.plist");
             fs::create_symlink(b.dir / "Info.plist", b.folder / "Contents/Info.plist");
         },
         1},
        {"the executable missing", true, [](const Bundle& b) { fs::remove(b.executable); }, 1},
        {"the executable not executable", true,
         [](const Bundle& b) { fs::permissions(b.executable, fs::perms(0644)); }, 1},
        {"the executable a link to a program", true,
         [](const Bundle& b) {
             // The old file has to go first, since create_symlink fails when the name is taken.
             fs::remove(b.executable);
             // The link leads to the same program that the accepted ELF row copies, which leaves
             // the link as the one difference.
             fs::create_symlink("/bin/true", b.executable);
         },
         1},
        {"the executable a folder", true,
         [](const Bundle& b) {
             fs::remove(b.executable);
             fs::create_directory(b.executable);
         },
         1},
        {"the executable of another format", true,
         [](const Bundle& b) { test::write(b.executable, "MZ\x90\x00 not ours", true); }, 1},
        {"the executable empty", true, [](const Bundle& b) { test::write(b.executable, "", true); },
         1},
        {"the executable a lone '#'", true,
         [](const Bundle& b) { test::write(b.executable, "#", true); }, 1},
        {"Contents a link", true,
         [](const Bundle& b) {
             // Below the link the plist and the executable are unchanged, so checking just those
             // two files for links would miss this one.
             fs::rename(b.folder / "Contents", b.dir / "Contents");
             fs::create_directory_symlink(b.dir / "Contents", b.folder / "Contents");
         },
         1},
        {"the bundle a file", true,
         [](const Bundle& b) {
             // The folder must be gone before a plain file can be written under its name.
             fs::remove_all(b.folder);
             test::write(b.folder, "");
         },
         1},
        {"the bundle a link to a good bundle", true,
         [](const Bundle& b) {
             // The bundle stays intact under another name, and the path given to the program is
             // now a link to it.
             fs::rename(b.folder, b.dir / "real.app");
             fs::create_directory_symlink(b.dir / "real.app", b.folder);
         },
         1},
        {"the bundle missing", true, [](const Bundle& b) { fs::remove_all(b.folder); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bundle for each row keeps one row's damage from reaching the next.
        const Bundle bundle(c.elf);
        c.change(bundle);
        const test::Ran result =
            codesign({"--verify", "--deep", "--strict", bundle.folder.string()});
        EXPECT_EQ(c.status, result.status) << result.errText;
        if (c.status == 0) {
            // Success must leave the error stream empty.
            EXPECT_EQ("", result.errText);
        } else {
            EXPECT_TRUE(result.errText.starts_with("velmora-codesign: ")) << result.errText;
            // The prefix check alone would still pass if a second line followed. Counting line
            // feeds is what catches the repeated key whose name contains one.
            EXPECT_EQ(1, std::count(result.errText.begin(), result.errText.end(), '\n'))
                << result.errText;
        }
    }
}

// Wrong arguments must give status 2 and the usage text, apart from the 1 of a refused bundle. The
// bundle is a good one, so it cannot be the cause.
TEST(Codesign, refusesOtherArgumentsAsUsageErrors) {
    const Bundle bundle(true);
    const std::string path = bundle.folder.string();
    // Each of the three options is required, exactly one path must follow, and an empty path
    // counts as wrong use. A repeated or unknown option is refused too.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {path},
        {"--verify", path},
        {"--verify", "--deep", path},
        {"--verify", "--deep", "--strict"},
        {"--verify", "--deep", "--strict", path, path},
        {"--verify", "--deep", "--strict", "--verify", path},
        {"--verify", "--deep", "--strict", "--force", path},
        {"--verify", "--deep", "--strict", ""},
        {"--sign", "-", path},
    };
    for (const std::vector<std::string>& arguments : cases) {
        // These rows have no name, so the argument list itself labels a failure.
        SCOPED_TRACE(testing::PrintToString(arguments));
        const test::Ran result = codesign(arguments);
        EXPECT_EQ(2, result.status);
        EXPECT_NE(std::string::npos, result.errText.find("Usage: velmora-codesign"))
            << result.errText;
    }
    // The same path with the three options reordered is accepted, which also shows that the bundle
    // used above was good.
    EXPECT_EQ(0, codesign({"--strict", "--verify", "--deep", path}).status) << "in any order";
}

// Neither option needs a bundle. The version output is compared whole, the help just by its first
// line.
TEST(Codesign, answersHelpAndVersion) {
    const test::Ran help = codesign({"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_TRUE(help.out.starts_with("Usage: velmora-codesign --verify --deep --strict BUNDLE\n"));
    const test::Ran version = codesign({"--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("velmora-codesign 1.0\n", version.out);
}

} // namespace
} // namespace velmora
