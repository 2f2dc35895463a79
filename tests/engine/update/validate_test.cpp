#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/format/digest.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "engine/update/validate.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Holds one call of the progress callback. The name is an owned string because the callback gets a
// string_view, which need not stay valid after the call returns.
struct Report {
    Phase phase;
    std::int64_t done;
    std::int64_t total;
    std::string filename;
};

// A bundle written file by file next to a fake verifier that records its arguments, so a test
// can tell whether stage 3 was reached and with what.
class Bundle {
  public:
    Bundle() {
        // The script writes next to itself through $0, so the verifier at dir/verifier leaves
        // dir/verifier.args, the path verifierArguments() opens. It ends with status 0, which lets
        // validation succeed.
        test::write(verifier, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n", true);
        for (const test::File& file : test::game())
            add(file.path, file.content, file.executable);
        // Added last, so data.bin is the final entry until a test adds more. Its size, 1000 bytes,
        // and its pattern are repeated in the tests that damage, rewrite or count it.
        add("Contents/Resources/data.bin", test::pattern(1000, 1));
    }

    // Writes the file and lists it in one step, so disk and manifest agree. A test that wants them
    // to differ calls test::write or changes entries directly. The order of calls becomes the
    // manifest order, which the expected reports follow.
    void add(const std::string& path, std::string_view content, bool executable = false) {
        test::write(folder / path, content, executable);
        entries.push_back(test::entry(path, content, executable));
    }

    // Built from entries on each call and not from the disk, so a change made to the folder
    // afterwards does not reach the manifest.
    [[nodiscard]] Manifest manifest() const {
        Manifest out;
        for (const nlohmann::json& e : entries)
            out.files.push_back({e["path"], e["size"], e["executable"], e["chunks"], {}, {}});
        return out;
    }

    // With early, the chunks are proved before the validation, as an update proves the files
    // it finished while it assembles the later ones.
    void check(Phase phase = Phase::checking, const Progress& report = {},
               std::stop_token stop = {}) const {
        // Stands in when no report is given, since calling an empty std::function throws
        // std::bad_function_call.
        const Progress ignore = [](Phase, std::int64_t, std::int64_t, std::string_view) {};
        const Manifest listed = manifest();
        // Declared after listed, so it is destroyed first and the manifest it was given outlives
        // it. It takes a copy of stop; the token is moved only later, into validate().
        std::optional<EarlyProofs> proving;
        if (early) {
            proving.emplace(folder, listed, stop);
            // The count is of files from the start of the manifest. Every file is already on disk
            // here, so all of them are released for proving at once.
            proving->finished(listed.files.size());
        }
        validate({folder, listed, phase, report ? report : ignore, verifier, std::move(stop),
                  proving ? &*proving : nullptr});
    }

    // The verifier's arguments after the program name, one a line; empty when it never ran.
    [[nodiscard]] std::string verifierArguments() const {
        // If the script never ran there is no file: the stream fails to open, nothing is copied,
        // and the result is the empty string the tests compare with.
        std::ifstream in(dir / "verifier.args");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Must stay ahead of folder and verifier, whose initialisers use it; members are initialised
    // in the order they are declared.
    test::TempDir dir;
    fs::path folder = dir / "Velmora.app";
    fs::path verifier = dir / "verifier";
    std::vector<nlohmann::json> entries;
    bool early = false;
};

// Each case alters a fresh bundle on disk while its manifest stays as built, so the one change
// decides the outcome. Empty folders are tolerated; extra entries of other kinds, and listed files
// that differ in name, type, permission or content, are refused.
TEST(Validate, acceptsOnlyExactlyTheListedFiles) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"untouched", [](const fs::path&) {}, true},
        {"an empty extra folder",
         [](const fs::path& b) { fs::create_directories(b / "Contents/x/y"); }, true},
        {"a hidden stray file",
         [](const fs::path& b) { test::write(b / "Contents/.DS_Store", ""); }, false},
        {"a stray file at the top", [](const fs::path& b) { test::write(b / "README", "x"); },
         false},
        {"a link to a listed file",
         [](const fs::path& b) {
             fs::create_symlink(b / "Contents/Info.plist", b / "Contents/Resources/alias");
         },
         false},
        {"a listed file replaced by a link to an identical copy",
         [](const fs::path& b) {
             // The copy goes beside the bundle, not into it, so there is no stray file and the
             // link itself is the only thing left to refuse.
             fs::rename(b / "Contents/Resources/data.bin", b / "../copy.bin");
             fs::create_symlink(b / "../copy.bin", b / "Contents/Resources/data.bin");
         },
         false},
        {"a link to a folder",
         [](const fs::path& b) { fs::create_directory_symlink(b / "Contents", b / "Back"); },
         false},
        {"a fifo", [](const fs::path& b) { ::mkfifo((b / "Contents/pipe").c_str(), 0600); }, false},
        {"a name differing in case",
         [](const fs::path& b) {
             // On a file system that ignores case, the listed path would still open this file, so
             // the check has to compare the name as the folder lists it.
             fs::rename(b / "Contents/Info.plist", b / "Contents/info.plist");
         },
         false},
        {"a listed file missing",
         [](const fs::path& b) { fs::remove(b / "Contents/Resources/data.bin"); }, false},
        {"a folder in place of a listed file",
         [](const fs::path& b) {
             fs::remove(b / "Contents/Resources/data.bin");
             fs::create_directory(b / "Contents/Resources/data.bin");
         },
         false},
        {"the bundle itself a link to an exact copy",
         [](const fs::path& b) {
             // The link takes the bundle's old path, so every listed file still reads correctly
             // through it and only the top folder's own type is wrong.
             fs::rename(b, b.parent_path() / "real.app");
             fs::create_directory_symlink(b.parent_path() / "real.app", b);
         },
         false},
        {"execute permission taken away",
         [](const fs::path& b) { fs::permissions(b / executablePath, fs::perms(0644)); }, false},
        {"execute permission given",
         [](const fs::path& b) { fs::permissions(b / "Contents/Info.plist", fs::perms(0744)); },
         false},
        {"a byte appended",
         [](const fs::path& b) {
             // The first 1000 bytes still match the manifest; only the length, now 1001, gives the
             // change away.
             std::ofstream(b / "Contents/Resources/data.bin", std::ios::app) << 'x';
         },
         false},
        {"a damaged chunk of the right size",
         [](const fs::path& b) {
             // Opening for both reading and writing keeps the existing content, where writing
             // alone would truncate it. The size stays 1000, so only the chunk's digest can
             // differ.
             std::fstream f(b / "Contents/Resources/data.bin",
                            std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(500);
             // Picks a byte that is sure to differ: if byte 500 of the pattern is 0 it writes 1,
             // otherwise it writes 0.
             f.put('\0' == test::pattern(1000, 1)[500] ? '\1' : '\0');
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bundle bundle;
        c.change(bundle.folder);
        const std::optional<Failure::Kind> failure = test::failureOf([&] { bundle.check(); });
        if (c.accepted) {
            EXPECT_EQ(std::nullopt, failure);
        } else {
            EXPECT_EQ(Failure::verification, failure);
            EXPECT_EQ("", bundle.verifierArguments()) << "the verifier runs only on a whole bundle";
        }
    }
}

// The same visible name has two encodings, the bytes c3 a9 or the letter e followed by cc 81.
// Either may stand for the other, but one listed name does not cover two files.
TEST(Validate, comparesNamesUnderCanonicalEquivalence) {
    const std::string composed = "Contents/Resources/caf\xc3\xa9.txt";    // U+00E9
    const std::string decomposed = "Contents/Resources/cafe\xcc\x81.txt"; // e + U+0301
    struct Case {
        const char* name;
        std::string listed;
        std::vector<std::string> onDisk;
        bool accepted;
    };
    const Case cases[] = {
        {"precomposed listed, decomposed on disk", composed, {decomposed}, true},
        {"decomposed listed, precomposed on disk", decomposed, {composed}, true},
        {"both forms on disk", composed, {composed, decomposed}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bundle bundle;
        const std::string content = test::pattern(3000, 7);
        // Listed without being written, unlike add(), so that the name on disk can take the other
        // form.
        bundle.entries.push_back(test::entry(c.listed, content));
        for (const std::string& name : c.onDisk)
            test::write(bundle.folder / name, content);
        const std::optional<Failure::Kind> failure = test::failureOf([&] { bundle.check(); });
        EXPECT_EQ(c.accepted ? std::nullopt : std::optional(Failure::verification), failure);
    }
}

TEST(Validate, reportsEveryChunkWithRunningTotals) {
    // Proving ahead must not show in the progress: both rounds expect the same reports in the same
    // order.
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early);
        Bundle bundle;
        bundle.early = early;
        // One byte past a full chunk, so the second chunk must add 1 to the total and not
        // chunkSize.
        bundle.add("Contents/Resources/big.dat", test::pattern(chunkSize + 1, 2));
        bundle.add("Contents/Resources/empty", "");
        std::vector<Report> reports;
        bundle.check(Phase::verifying, [&](Phase phase, std::int64_t done, std::int64_t total,
                                           std::string_view filename) {
            reports.push_back({phase, done, total, std::string(filename)});
        });

        // Info.plist, Velmora, data.bin 1000, then big.dat in two chunks; empty gives none.
        const auto plist = static_cast<std::int64_t>(test::infoPlist.size());
        // These are running sums, not sizes. If the plist had 300 bytes and the program 50, the
        // reports would say 300, 350, then 1350 after data.bin.
        const std::int64_t program = plist + static_cast<std::int64_t>(test::gameProgram.size());
        const std::int64_t total = program + 1000 + chunkSize + 1;
        const std::vector<std::pair<std::int64_t, std::string>> expected = {
            {plist, "Info.plist"},        {program, "Velmora"},
            {program + 1000, "data.bin"}, {program + 1000 + chunkSize, "big.dat"},
            {total, "big.dat"},
        };
        // Asserted, not just expected, because the loop below indexes reports by the length of
        // expected.
        ASSERT_EQ(expected.size(), reports.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(Phase::verifying, reports[i].phase);
            EXPECT_EQ(expected[i].first, reports[i].done);
            EXPECT_EQ(expected[i].second, reports[i].filename);
            EXPECT_EQ(total, reports[i].total);
        }
    }
}

TEST(Validate, theFirstFailingChunkInManifestOrderDecides) {
    // Enough files that the hashing threads run ahead of the reports; two damaged ones, and the
    // reports must stop right before the first of them, whichever a thread finds first.
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early);
        Bundle bundle;
        bundle.early = early;
        std::vector<std::string> names;
        for (int i = 0; i < 40; ++i) {
            names.push_back("file" + std::to_string(i));
            bundle.add("Contents/Resources/" + names.back(), test::pattern(4096, i));
        }
        // The replacements keep the listed size of 4096 bytes, so the damage is found by hashing
        // and not by a size check.
        for (const int damaged : {25, 35})
            test::write(bundle.folder / "Contents/Resources" / names[damaged],
                        test::pattern(4096, damaged + 100));
        std::vector<std::string> reported;
        try {
            bundle.check(Phase::checking,
                         [&](Phase, std::int64_t, std::int64_t, std::string_view filename) {
                             reported.emplace_back(filename);
                         });
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(Failure::verification, failure.kind());
        }
        std::vector<std::string> expected{"Info.plist", "Velmora", "data.bin"};
        // Takes file0 to file24. With the bundle's own three files that makes 28 reports, and the
        // damaged file25 gets none.
        expected.insert(expected.end(), names.begin(), names.begin() + 25);
        EXPECT_EQ(expected, reported);
        EXPECT_EQ("", bundle.verifierArguments());
    }
}

TEST(Validate, stopsBeforeTheNextChunkOnceCancelled) {
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early);
        Bundle bundle;
        bundle.early = early;
        // Exactly two chunks. The stop is requested in the report of the first, so a second
        // "big.dat" in the list would mean that validation went on.
        bundle.add("Contents/Resources/big.dat", test::pattern(2 * chunkSize, 3));
        std::stop_source source;
        std::vector<std::string> reported;
        EXPECT_THROW(bundle.check(
                         Phase::checking,
                         [&](Phase, std::int64_t, std::int64_t, std::string_view filename) {
                             reported.emplace_back(filename);
                             // Mid-file: the second chunk of big.dat must not be read.
                             if (filename == "big.dat")
                                 source.request_stop();
                         },
                         source.get_token()),
                     Cancelled);
        EXPECT_EQ((std::vector<std::string>{"Info.plist", "Velmora", "data.bin", "big.dat"}),
                  reported);
        EXPECT_EQ("", bundle.verifierArguments());
    }
}

TEST(Validate, provesAFileEarlyOnlyOnceItIsFinishedAndOnlyAtTheListedPaths) {
    Bundle bundle;
    const std::string data = test::pattern(1000, 1);
    const Manifest listed = bundle.manifest();
    const fs::path file = bundle.folder / "Contents/Resources/data.bin";
    const Progress ignore = [](Phase, std::int64_t, std::int64_t, std::string_view) {};
    {
        // The last file is still being written: nothing of it may be read before it is finished.
        test::write(file, "half");
        EarlyProofs proving(bundle.folder, listed, {});
        // Releases every file but data.bin, the last entry, which holds only "half" at this point.
        proving.finished(listed.files.size() - 1);
        // Gives the proving threads time to read the unfinished file if they wrongly would; such a
        // read would make the validation below fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The full content must be in place before the next finished() call, which allows the file
        // to be read.
        test::write(file, data);
        proving.finished(listed.files.size());
        EXPECT_NO_THROW(validate(
            {bundle.folder, listed, Phase::verifying, ignore, bundle.verifier, {}, &proving}));
    }
    {
        // Proofs of other paths are not taken: the validation reads the bundle itself.
        test::TempDir elsewhere;
        // The folder is empty, so none of the listed files can be proved there. Validation of the
        // intact bundle must succeed all the same.
        EarlyProofs proving(elsewhere.path(), listed, {});
        proving.finished(listed.files.size());
        EXPECT_NO_THROW(validate(
            {bundle.folder, listed, Phase::verifying, ignore, bundle.verifier, {}, &proving}));
        // The same proofs are passed again after the damage, which shows that the bundle is read
        // anew on this call too.
        test::write(file, "damaged");
        EXPECT_EQ(test::failureOf([&] {
                      validate({bundle.folder,
                                listed,
                                Phase::verifying,
                                ignore,
                                bundle.verifier,
                                {},
                                &proving});
                  }),
                  Failure::verification);
    }
}

TEST(Validate, runsTheVerifierWithExactlyItsFourArguments) {
    const Bundle bundle;
    bundle.check();
    // The script prints one argument a line, so this also shows that the folder's path arrives as
    // a single argument, last and unaltered.
    EXPECT_EQ("--verify\n--deep\n--strict\n" + bundle.folder.string() + "\n",
              bundle.verifierArguments());
}

TEST(Validate, acceptsTheBundleNamedWithAFinalSlash) {
    const Bundle bundle;
    const Manifest manifest = bundle.manifest();
    std::int64_t done = 0;
    // Appending an empty path adds a trailing separator, giving a path that ends in
    // "Velmora.app/". Names relative to the bundle must still come out right.
    const fs::path named = bundle.folder / "";
    const Progress report = [&](Phase, std::int64_t reported, std::int64_t, std::string_view) {
        done = reported;
    };
    EXPECT_NO_THROW(
        validate({named, manifest, Phase::checking, report, bundle.verifier, {}, nullptr}));
    EXPECT_EQ(manifest.total(), done) << "every file's every chunk was proved";
    // The verifier gets the path as the caller spelled it, with the slash kept.
    EXPECT_EQ("--verify\n--deep\n--strict\n" + (bundle.folder / "").string() + "\n",
              bundle.verifierArguments());
}

TEST(Validate, acceptsTheBundleOnTheVerifierExitingWithZeroOnly) {
    struct Case {
        const char* name;
        const char* script;
    };
    // A process killed by a signal has no exit status of its own, so it is tested apart from the
    // nonzero ones.
    const Case cases[] = {
        {"exit status 1", "#!/bin/sh\nexit 1\n"},
        {"exit status 255", "#!/bin/sh\nexit 255\n"},
        {"killed by a signal", "#!/bin/sh\nkill -KILL $$\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bundle bundle;
        // Replaces the recording script. The bundle itself stays intact, so the refusal can come
        // only from how the verifier ended.
        test::write(bundle.verifier, c.script, true);
        EXPECT_EQ(Failure::verification, test::failureOf([&] { bundle.check(); }));
    }
}

TEST(Validate, passesOnPlatformErrorsUnchanged) {
    Bundle missingVerifier;
    fs::remove(missingVerifier.verifier);
    // The inner catch reports a Failure by name and swallows it; any other exception passes
    // through to EXPECT_THROW, which wants std::system_error.
    EXPECT_THROW(
        try { missingVerifier.check(); } catch (const Failure&) {
            ADD_FAILURE() << "a verifier that cannot start is not a Failure";
        },
        std::system_error);

    const Bundle missingBundle;
    // Only the bundle folder goes; the verifier stays, so the error comes from listing the folder.
    fs::remove_all(missingBundle.folder);
    EXPECT_THROW(
        try { missingBundle.check(); } catch (const Failure&) {
            ADD_FAILURE() << "a folder that cannot be listed is not a Failure";
        },
        std::system_error);
}

TEST(Validate, findsTheBuildTreesVerifierByDefault) {
    const fs::path found = defaultVerifier();
    // Checked first because fs::equivalent reports an error for a path that does not exist. It
    // compares the files themselves, so two spellings of one path count as equal.
    ASSERT_TRUE(fs::is_regular_file(found)) << found;
    EXPECT_TRUE(fs::equivalent(VELMORA_CODESIGN, found)) << found;
}

} // namespace
} // namespace velmora
