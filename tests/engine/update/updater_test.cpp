/*
 * Tests how an Updater takes hold of a data folder, reads what is installed there and hands over
 * the end of a run. Each test starts from a Store, a temporary folder with its own signing key,
 * and where it needs an installation writes the bundle and the record straight to disk instead of
 * running an update first. An Updater holds the folder's lock for as long as it lives, so a test
 * must drop one before it can make the next on the same folder. Read-only folders are shown
 * through test::Volume, and those tests skip where nothing can be mounted. Asynchronous runs go
 * through runToEnd(), which turns the callback into an Outcome that the test's own thread can
 * check.
 */
#include "engine/errors/cancelled.h"
#include "engine/errors/cause.h"
#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/format/names.h"
#include "engine/format/record.h"
#include "engine/store/data_folder.h"
#include "engine/store/folders.h"
#include "engine/store/proofs.h"
#include "engine/update/updater.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"
#include "tests/support/volume.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::gameProgram;
using test::infoPlist;

// A data folder and the publisher's key, with helpers to install a build the real verifier
// accepts.
struct Store {
    // Declared before root, which is computed from it: members are initialised in the order of
    // their declaration.
    test::TempDir dir;
    // Two levels below dir, and neither is made here: the tests of creation depend on both being
    // absent, and a test that plants files before create() has to make them itself.
    fs::path root = dir / "Velmora/Player";
    test::Signer signer;

    // An empty fetch is enough for tests that stay offline or only look at the lock and the
    // record.
    [[nodiscard]] std::shared_ptr<Updater> create(Fetch fetch = {}, Progress progress = {}) const {
        return createAt(root, std::move(fetch), std::move(progress));
    }
    // An Updater on folder, which may show root another way (a read-only view of it).
    [[nodiscard]] std::shared_ptr<Updater> createAt(const fs::path& folder, Fetch fetch = {},
                                                    Progress progress = {}) const {
        Updater::Options options;
        options.fetch = std::move(fetch);
        // The real verifier, unlike the accepting one of the Update fixture: offline() and offline
        // runs here also depend on what it says of the bundle.
        options.verifier = VELMORA_CODESIGN;
        options.progress = std::move(progress);
        return Updater::create(folder, signer.publicKey(), std::move(options));
    }

    // The signed manifest of the game, test::game().
    [[nodiscard]] Bytes manifest() const {
        // Build 1, so that a channel which publishes build 2 offers an update to it.
        return signer.sign(test::body(1, test::entries(test::game())).dump());
    }

    // Writes the files alone. Nothing counts as installed until record() names the slot, and the
    // two may disagree on purpose.
    void installBundle(std::string_view letter) const {
        test::write(root / letter / DataFolder::bundleName, test::game());
    }

    // Neither the letter nor data is checked, so a test can also store a manifest signed by
    // another key, or none at all.
    void record(std::string_view letter, std::span<const std::byte> data) const {
        const Bytes content = Record{std::string(letter), Bytes(data.begin(), data.end())}.encode();
        test::write(root / DataFolder::recordName, text(content));
    }
    // A record that no update writes, byte for byte.
    void brokenRecord(std::string_view content) const {
        test::write(root / DataFolder::recordName, content);
    }
};

TEST(Updater, refusesABadKeyBeforeMakingAnything) {
    // One byte less and one byte more than the 32 of a valid key.
    for (const std::size_t size : {std::size_t{31}, std::size_t{33}}) {
        SCOPED_TRACE(size);
        const Store store;
        const Bytes key(size, std::byte{7});
        EXPECT_THROW((void)Updater::create(store.root, key), CryptoError);
        // Looks at the topmost folder create() would make, so a parent left behind would be
        // noticed as well.
        EXPECT_FALSE(fs::exists(store.dir / "Velmora"));
    }
}

TEST(Updater, makesAPrivateDataFolderWithItsParents) {
    const Store store;
    // With a umask of 0 the modes seen below are exactly those the Updater asked for; a usual
    // umask could hide a mode that is too wide. The umask belongs to the whole process, so it is
    // put back right after the call.
    const ::mode_t old = ::umask(0);
    const auto updater = store.create();
    ::umask(old);
    EXPECT_EQ(0700u, test::mode(store.dir / "Velmora"));
    EXPECT_EQ(0700u, test::mode(store.root));
    EXPECT_TRUE(isRegular(store.root / DataFolder::lockName));
    EXPECT_EQ(0600u, test::mode(store.root / DataFolder::lockName));
}

TEST(Updater, holdsTheDataFolderAgainstASecondUpdater) {
    const Store store;
    // Not const, because the test lets go of it below to free the lock.
    auto first = store.create();
    EXPECT_EQ(Failure::busy, test::failureOf([&] { (void)store.create(); }));
    EXPECT_EQ(std::nullopt, test::failureOf([&] { (void)first->current(); }))
        << "the first keeps working";
    first.reset();
    EXPECT_NE(nullptr, store.create()) << "the lock goes with the first Updater";
}

TEST(Updater, holdsTheDataFolderAgainstAnotherProcess) {
    const Store store;
    fs::create_directories(store.root);
    // The child sends one byte through ready: 'y' once it holds the lock, 'n' if create() threw.
    // Nothing is ever written to release; the parent closing its end is the signal, which the
    // child's read sees as end of file.
    int ready[2];
    int release[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(release));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes its copy of release's write end, or its own read would never reach end of
    // file. It leaves through _exit(), so that the destructor of store and the test runner's work
    // at exit are left to the parent.
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // Stays 'n' unless create() returns, so the catch block can send the same variable.
        char answer = 'n';
        try {
            const auto updater = store.create();
            answer = 'y';
            (void)::write(ready[1], &answer, 1);
            // Holds the lock until the parent closes its end (or dies).
            (void)::read(release[0], &answer, 1);
        } catch (...) {
            (void)::write(ready[1], &answer, 1);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    pollfd wait{ready[0], POLLIN, 0};
    char answer = 0;
    // Waits at most 30 seconds. A child that died without answering also wakes poll(), since the
    // parent has closed its own write end, but then read() returns 0 and started stays false.
    const bool started = ::poll(&wait, 1, 30'000) == 1 && ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    if (started && answer == 'y')
        EXPECT_EQ(Failure::busy, test::failureOf([&] { (void)store.create(); }));
    else
        ADD_FAILURE() << "the child did not take the lock";

    ::close(release[1]);
    int status = 0;
    pid_t ended = 0;
    // 3000 tries of 10 ms give the child about 30 seconds to end. waitpid() with WNOHANG returns 0
    // while it is still running.
    for (int i = 0; i < 3000 && ended == 0; ++i) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(10ms);
    }
    // Killed and reaped before the test fails, so that no child outlives it with the lock in hand.
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not end";
    }
    // The child has been reaped by now, so the system has closed its descriptors and the lock with
    // them.
    EXPECT_NE(nullptr, store.create()) << "the lock goes with the process";
}

TEST(Updater, refusesALinkAtTheLockFile) {
    struct Case {
        const char* name;
        bool targetExists;
        bool readOnly; // the folder is seen through a read-only view
    };
    // The read-only rows last: they skip where nothing can be mounted.
    const Case cases[] = {
        {"dangling", false, false},
        {"to a file", true, false},
        {"dangling, read-only", false, true},
        {"to a file, read-only", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Store store;
        fs::create_directories(store.root);
        const fs::path target = store.dir / "elsewhere";
        if (c.targetExists)
            test::write(target, "");
        // Planted in the folder itself, before any view of it is mounted, as nothing can be
        // written through the view.
        fs::create_symlink(target, store.root / DataFolder::lockName);
        std::optional<test::Volume> view;
        if (c.readOnly) {
            view.emplace(store.root);
            if (!view->mounted())
                GTEST_SKIP() << view->reason();
        }
        const fs::path folder = view ? view->path() : store.root;
        EXPECT_EQ(Failure::verification, test::failureOf([&] { (void)store.createAt(folder); }));
        // For a dangling link this shows that opening the lock file did not create the link's
        // target; for the others, that the target is still there.
        EXPECT_EQ(c.targetExists, fs::exists(target)) << "nothing is made through the link";
    }
}

// A data folder seen through a read-only mount is no damage: the installation there is proved and
// played, and an update that must write fails at its first write with the volume's own error,
// whether or not the folder holds its lock file. Nothing in the folder changes.
TEST(Updater, playsAReadOnlyDataFolderAndFailsToUpdateItWithTheVolumesError) {
    struct Case {
        const char* name;
        bool lockFile;                        // ".lock" is there
        // The slot that an update writes is the other one, so A here goes with B in written; with
        // nothing installed it is A.
        const char* installed;                // the active slot; nullptr: nothing is installed
        std::optional<Failure::Kind> offline; // offline()'s refusal; none: it gives the bundle
        const char* written;                  // what the update of a newer build makes first
    };
    const Case cases[] = {
        {"installed in A", true, "A", std::nullopt, "B"},
        {"installed in B", true, "B", std::nullopt, "A"},
        {"installed, without a lock file", false, "A", std::nullopt, "B"},
        {"nothing installed", true, nullptr, Failure::offline, "A"},
        {"nothing installed, without a lock file", false, nullptr, Failure::offline, "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Store store;
        (void)store.create();
        // The create() above made the folder and its lock file, and its Updater is already gone,
        // so the lock is free and the file can be removed.
        if (!c.lockFile)
            fs::remove(store.root / DataFolder::lockName);
        if (c.installed) {
            store.installBundle(c.installed);
            store.record(c.installed, store.manifest());
        }
        test::Objects channel;
        // Build 2 against the installed build 1: the same manifest again would only be checked,
        // and the update would have nothing to write.
        test::publish(channel, store.signer, 2, test::game());
        const test::Volume view(store.root);
        if (!view.mounted())
            GTEST_SKIP() << view.reason();
        // Taken before the Updater is made, so that anything its creation changed would show in
        // the comparison at the end too.
        const auto before = test::metadata(store.root);

        const auto updater =
            store.createAt(view.path(), [&](std::string_view name, std::stop_token) {
                // at() throws std::out_of_range for a name that was not published, which the
                // handler below does not catch, so an unexpected request fails the test.
                return Body(channel.at(std::string(name)));
            });
        if (c.offline)
            EXPECT_EQ(c.offline, test::failureOf([&] { (void)updater->offline(); }));
        else
            EXPECT_EQ(view.path() / c.installed / DataFolder::bundleName, updater->offline());
        try {
            (void)updater->update();
            ADD_FAILURE() << "the update wrote nothing";
        } catch (const std::system_error&) {
            const Cause refusal = cause(std::current_exception());
            EXPECT_EQ(std::errc::read_only_file_system, refusal.code);
            // The path is the slot's folder as seen through the view, since that is the folder the
            // Updater was given: the first thing the update tries to make.
            EXPECT_EQ(view.path() / c.written, refusal.path);
        }
        EXPECT_EQ(before, test::metadata(store.root));
    }
}

// On a read-only volume the data folder is held all the same: by its lock file, opened for
// reading, or, where it has none and none can be made, by the folder itself.
TEST(Updater, holdsAReadOnlyDataFolderAgainstASecondUpdater) {
    for (const bool lockFile : {true, false}) {
        SCOPED_TRACE(lockFile ? "with its lock file" : "without a lock file");
        const Store store;
        (void)store.create();
        if (!lockFile)
            fs::remove(store.root / DataFolder::lockName);
        const test::Volume view(store.root);
        if (!view.mounted())
            GTEST_SKIP() << view.reason();
        auto first = store.createAt(view.path());
        EXPECT_EQ(Failure::busy, test::failureOf([&] { (void)store.createAt(view.path()); }));
        first.reset();
        EXPECT_NE(nullptr, store.createAt(view.path())) << "the lock goes with the first Updater";
        // Without a lock file at the start there must be none at the end, although two Updaters
        // held the folder in turn.
        EXPECT_EQ(lockFile, fs::exists(store.root / DataFolder::lockName))
            << "nothing is made in the folder";
    }
}

// The lock file opened for reading carries the very lock that a launcher which can write takes
// on it: a read-only view of a folder and the folder itself exclude each other.
TEST(Updater, aReadOnlyViewSharesTheLockOfTheFolderItShows) {
    const Store store;
    (void)store.create();
    const test::Volume view(store.root);
    if (!view.mounted())
        GTEST_SKIP() << view.reason();
    auto reader = store.createAt(view.path());
    EXPECT_EQ(Failure::busy, test::failureOf([&] { (void)store.create(); }));
    // The reader has to go first, or create() would find the folder busy again. The writer then
    // stays alive to show the exclusion in the other direction.
    reader.reset();
    const auto writer = store.create();
    EXPECT_EQ(Failure::busy, test::failureOf([&] { (void)store.createAt(view.path()); }));
}

TEST(Updater, readsNothingWhenNothingIsInstalled) {
    const Store store;
    const auto updater = store.create();
    EXPECT_EQ(std::nullopt, updater->current());
    EXPECT_EQ(Failure::offline, test::failureOf([&] { (void)updater->offline(); }));
}

TEST(Updater, refusesABrokenRecord) {
    struct Case {
        const char* name;
        std::function<void(const Store&)> make;
    };
    const Case cases[] = {
        {"empty", [](const Store& s) { s.brokenRecord(""); }},
        {"a lower-case slot letter",
         [](const Store& s) { s.brokenRecord("a" + std::string(text(s.manifest()))); }},
        {"an unknown slot letter",
         [](const Store& s) { s.brokenRecord("C" + std::string(text(s.manifest()))); }},
        {"a slot letter alone", [](const Store& s) { s.record("A", {}); }},
        {"signed by another key",
         [](const Store& s) {
             const test::Signer other;
             s.record("A", other.sign(test::body().dump()));
         }},
        {"a folder", [](const Store& s) { fs::create_directory(s.root / DataFolder::recordName); }},
        {"a link to a valid record",
         [](const Store& s) {
             // The target and the bundle are both valid, so the link itself is the only thing left
             // to refuse.
             test::write(s.dir / "record", "A" + std::string(text(s.manifest())));
             s.installBundle("A");
             fs::create_symlink(s.dir / "record", s.root / DataFolder::recordName);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Store store;
        // Made before the record is planted: create() makes the root folder that the folder and
        // link cases need, and both calls below must then read the record from disk.
        const auto updater = store.create();
        c.make(store);
        EXPECT_EQ(Failure::verification, test::failureOf([&] { (void)updater->current(); }));
        EXPECT_EQ(Failure::verification, test::failureOf([&] { (void)updater->offline(); }));
    }
}

TEST(Updater, readsTheRecordOfSlotBWithoutLookingIntoIt) {
    const Store store;
    const auto updater = store.create();
    const Bytes manifest = store.manifest();
    store.record("B", manifest);

    const std::optional<Updater::Installed> installed = updater->current();
    ASSERT_TRUE(installed);
    EXPECT_EQ("B", installed->record.letter);
    EXPECT_EQ(manifest, installed->record.data);
    // The two files of test::game() without extras: the property list and the program.
    EXPECT_EQ(2u, installed->manifest.files.size());
    // The folder "B" is missing, so the installation cannot be proved.
    EXPECT_ANY_THROW((void)updater->offline());
}

// What a run passed to its callback, and the thread it passed it on. error is null when the run
// succeeded.
struct Outcome {
    fs::path bundle;
    std::exception_ptr error;
    std::thread::id thread;
};

// Runs and waits (boundedly) for done; the caller's reference is dropped at once, so the run
// must keep its Updater alive by itself.
Outcome runToEnd(std::shared_ptr<Updater> updater, bool offline) {
    std::promise<Outcome> promise;
    std::future<Outcome> future = promise.get_future();
    updater->run(offline, {}, [&promise](fs::path bundle, std::exception_ptr error) {
        // Moved: the waiting thread then holds the only reference to the error.
        promise.set_value({std::move(bundle), std::move(error), std::this_thread::get_id()});
    });
    // The last reference outside the run, when the caller has moved its own in. An Updater that
    // the run did not keep alive would be destroyed here, in the middle of its work.
    updater.reset();
    if (future.wait_for(60s) != std::future_status::ready)
        throw std::runtime_error("the run did not end");
    return future.get();
}

TEST(Updater, runsOfflineOnAnotherThreadAndProvesTheInstallation) {
    const Store store;
    // Filled by the run and read only after runToEnd() has returned. Declared before the Updater
    // whose progress callback refers to it.
    std::vector<std::pair<Phase, std::int64_t>> reports;
    auto updater = store.create({}, [&](Phase phase, std::int64_t done, std::int64_t,
                                        std::string_view) { reports.emplace_back(phase, done); });
    store.installBundle("A");
    store.record("A", store.manifest());

    const Outcome outcome = runToEnd(std::move(updater), true);
    EXPECT_EQ(nullptr, outcome.error);
    EXPECT_EQ(store.root / "A" / DataFolder::bundleName, outcome.bundle);
    EXPECT_NE(std::this_thread::get_id(), outcome.thread);
    const std::int64_t total = infoPlist.size() + gameProgram.size();
    ASSERT_FALSE(reports.empty());
    // The last report has every byte of both files checked, so done equals the sum of their sizes.
    EXPECT_EQ(std::make_pair(Phase::checking, total), reports.back());
}

TEST(Updater, aRunThatNobodyElseHoldsHasLetGoOfTheDataFolderWhenItsEndIsHeard) {
    const Store store;
    store.installBundle("A");
    store.record("A", store.manifest());
    auto updater = store.create();
    std::promise<std::optional<Failure::Kind>> promise;
    std::future<std::optional<Failure::Kind>> future = promise.get_future();
    updater->run(true, {}, [&](fs::path, std::exception_ptr) {
        // The owner may start again at once, say after the player asked to retry.
        promise.set_value(test::failureOf([&] { (void)store.create(); }));
    });
    // As long as the test keeps its own reference the folder stays locked, whatever the run lets
    // go of.
    updater.reset();
    ASSERT_EQ(std::future_status::ready, future.wait_for(60s));
    EXPECT_EQ(std::nullopt, future.get());
}

TEST(Updater, deliversTheErrorsOfARunToDone) {
    {
        SCOPED_TRACE("offline with nothing installed");
        const Store store;
        const Outcome outcome = runToEnd(store.create(), true);
        ASSERT_NE(nullptr, outcome.error);
        EXPECT_EQ(Cause::offline, cause(outcome.error).kind);
        EXPECT_NE(std::this_thread::get_id(), outcome.thread);
    }
    {
        SCOPED_TRACE("offline with a bundle the verifier refuses");
        const Store store;
        store.installBundle("A");
        // Every byte matches the manifest, but the property list names another executable.
        std::string plist(infoPlist);
        // The 24 characters replaced are the whole element: 8 for the opening tag, 7 for the name
        // and 9 for the closing tag.
        plist.replace(plist.find("<string>Velmora</string>"), 24, "<string>Velmorb</string>");
        test::write(store.root / "A" / DataFolder::bundleName / "Contents/Info.plist", plist);
        // The entry is made from the altered list, so its digest matches the file on disk and only
        // the verifier is left to refuse the bundle.
        const nlohmann::json refused = {test::entry("Contents/Info.plist", plist),
                                        test::entry(executablePath, gameProgram, true)};
        store.record("A", store.signer.sign(test::body(1, refused).dump()));
        const Outcome outcome = runToEnd(store.create(), true);
        ASSERT_NE(nullptr, outcome.error);
        EXPECT_EQ(Cause::verification, cause(outcome.error).kind);
    }
    {
        SCOPED_TRACE("online with a channel that fails");
        const Store store;
        const Outcome outcome =
            runToEnd(store.create([](std::string_view, std::stop_token) -> Body {
                // Not a Failure, so it has no kind of its own: cause() must report it as other and
                // keep its text as the description.
                throw std::runtime_error("no channel");
            }),
                     false);
        ASSERT_NE(nullptr, outcome.error);
        // Passed on as it was thrown.
        const Cause why = cause(outcome.error);
        EXPECT_EQ(Cause::other, why.kind);
        EXPECT_EQ("no channel", why.description);
        EXPECT_NE(std::this_thread::get_id(), outcome.thread);
    }
}

} // namespace
} // namespace velmora
