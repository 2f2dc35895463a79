/*
 * Drives the launcher's Model with a fake platform and an in-memory channel, and checks what it
 * announces, shows and opens while the engine installs into a temporary folder. A test calls start
 * or play, then lets QTest::qWaitFor turn the event loop until the model is idle or has asked the
 * platform to quit. Holding an object in the channel stops a run at that fetch, so a test can
 * cancel, replay or destroy the model at a known point. A run may outlast its Model and keep the
 * folder's lock, so a test that goes on with the folder calls settle first.
 */
#include "controller/model.h"
#include "tests/controller/channel.h"
#include "tests/support/fake_platform.h"

#include "engine/errors/cause.h"
#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "engine/store/data_folder.h"
#include "engine/update/updater.h"
#include "engine/update/validate.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"
#include "tests/support/volume.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

constexpr int limit = 30'000; // milliseconds: the longest any test waits for the Model

// The cause of an issue, or nothing when it is absent.
std::optional<Cause::Kind> kind(const std::exception_ptr& issue) {
    // A null pointer holds no exception to classify; the empty result compares unequal to
    // whichever kind a test expects.
    if (!issue)
        return std::nullopt;
    return cause(issue).kind;
}

// Every write the Model announces, with the thread it was announced on.
class Recorder {
  public:
    // The slots capture this but are bound to the model's lifetime, so the recorder must still
    // exist whenever the model emits one of these signals.
    explicit Recorder(Model& model) {
        const auto track = [&](auto signal, const char* name) {
            // Direct: the slot runs on whichever thread wrote the property.
            QObject::connect(
                &model, signal, &model,
                [this, name] {
                    // Both lists grow together: threads[i] is the thread that announced writes[i].
                    writes.emplace_back(name);
                    threads.push_back(QThread::currentThread());
                },
                Qt::DirectConnection);
        };
        track(&Model::ukChanged, "uk");
        track(&Model::phaseChanged, "phase");
        track(&Model::doneChanged, "done");
        track(&Model::totalChanged, "total");
        track(&Model::filenameChanged, "filename");
        track(&Model::busyChanged, "busy");
        track(&Model::launchingChanged, "launching");
        track(&Model::watchingChanged, "watching");
        track(&Model::issueChanged, "issue");
        // Counted apart from the named signals, so a test can check that changed is emitted once
        // for a recorded write, and not at all when nothing was written.
        QObject::connect(&model, &Model::changed, &model, [this] { ++changes; });
    }
    std::vector<std::string> writes;
    std::vector<QThread*> threads;
    int changes = 0;
};

class ModelTest : public ::testing::Test {
  protected:
    // The key the platform hands out belongs to the signer that signs the channel's manifests;
    // without it an attempt ends as a verification failure, as keyResource shows.
    ModelTest() { platform.publisher = QByteArray::fromStdString(signer.publicText()); }

    // Reads the platform as it stands at the call, so a test sets the stored language or the
    // folder error before making the model.
    std::unique_ptr<Model> make() {
        return std::make_unique<Model>(platform, channel.fetch(), VELMORA_CODESIGN);
    }

    // The lock is free again once no Updater on root is left, the last run's included.
    void settle() { settle(root()); }
    // As above, on folder, which may show root another way.
    void settle(const fs::path& folder) {
        // Declared outside the lambda so that the Updater, once made, lives until settle returns;
        // its own hold on the folder ends there, leaving the folder free for the caller.
        std::shared_ptr<Updater> probe;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // Creation throws Failure while another Updater holds the folder, which here means
                // "try again". Another type of exception is not caught. Between tries qWaitFor
                // runs the event loop, so results queued by the last run are delivered meanwhile.
                try {
                    probe = Updater::create(folder, signer.publicKey());
                    return true;
                } catch (const Failure&) {
                    return false;
                }
            },
            limit));
    }

    [[nodiscard]] fs::path root() const { return dir / "data"; }

    // The order of these members matters: channel is built from signer and platform from dir, and
    // destruction runs backwards, so the temporary folder goes last.
    TempDir dir;
    Signer signer;
    MemoryChannel channel{signer};
    FakePlatform platform{dir / "data"};
};

// Online play begins by itself unless Shift is held or an argument equals --manage exactly.
// "--manage=1" and "x--manage" merely contain the word and hold nothing back.
TEST_F(ModelTest, startPlaysOnlineUnlessHeldBack) {
    struct Case {
        const char* name;
        bool shift;
        QStringList arguments;
        bool plays;
    };
    const Case cases[] = {
        {"plain start", false, {"launcher"}, true},
        {"shift held", true, {"launcher"}, false},
        {"--manage", false, {"launcher", "--manage"}, false},
        {"--manage among others", false, {"launcher", "-x", "--manage", "y"}, false},
        {"longer argument", false, {"launcher", "--manage=1"}, true},
        {"argument containing it", false, {"launcher", "x--manage"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform.shift = c.shift;
        platform.argv = c.arguments;
        // With the manifest held, a run that starts cannot get as far as opening the game before
        // the test cancels it.
        channel.hold(manifestName);
        std::unique_ptr<Model> model = make();
        model->start();
        // Checked before the event loop turns: busy is already set when start returns.
        EXPECT_EQ(c.plays, model->busy());
        if (c.plays) {
            // Waiting until the fetch is blocked makes the cancel hit a run that is really under
            // way, not one still to begin.
            EXPECT_TRUE(QTest::qWaitFor([&] { return channel.waiting(); }, limit));
            model->cancel();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, limit));
            EXPECT_FALSE(model->hasIssue());
        }
        // The cases share one channel and one data folder, so the hold is lifted, the model
        // dropped and the lock awaited before the next case; otherwise its run could find the
        // folder busy.
        channel.release();
        model.reset();
        settle();
    }
}

TEST_F(ModelTest, onlyTheFirstStartCounts) {
    // The second start, with Shift released, would play if it counted, so an idle model shows that
    // the first one used up the chance.
    platform.shift = true;
    const std::unique_ptr<Model> model = make();
    model->start();
    platform.shift = false;
    model->start();
    EXPECT_FALSE(model->busy());
    EXPECT_TRUE(platform.asked.empty()); // not even the running game was looked for
}

TEST_F(ModelTest, installsOpensTheGameAndQuits) {
    const std::unique_ptr<Model> model = make();
    Recorder recorder(*model);
    model->play(false);
    // Either outcome ends the wait: a failed attempt makes the model idle and is reported by the
    // next check at once, instead of after the full limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return platform.terminated > 0 || !model->busy(); }, limit));

    ASSERT_FALSE(model->hasIssue()) << model->detail().toStdString();
    ASSERT_EQ(1u, platform.opened.size());
    EXPECT_EQ(1, platform.terminated);
    // Success leaves the model busy and launching, since the launcher is about to quit; only the
    // request to terminate tells that the attempt is over.
    EXPECT_TRUE(model->busy());
    EXPECT_TRUE(model->launching());
    EXPECT_EQ("Starting the game", model->title().toStdString());
    EXPECT_EQ("", model->detail().toStdString());

    // The bundle opened is the one the engine installed, and it holds the published build.
    const fs::path bundle = platform.opened.front();
    // The bundle lies in a slot folder inside the root, as in data/A/BUNDLE, so two steps up lead
    // back to the root.
    EXPECT_EQ(root(), bundle.parent_path().parent_path());
    EXPECT_EQ(DataFolder::bundleName, bundle.filename());
    // The manifest is parsed with the signer's public key and the opened bundle checked against
    // it, independently of the model's own run.
    const Manifest manifest = Manifest::parse(channel.manifest(), PublicKey(signer.publicKey()));
    const fs::path verifier = VELMORA_CODESIGN;
    const Progress quiet = [](Phase, std::int64_t, std::int64_t, std::string_view) {};
    EXPECT_NO_THROW(validate({bundle, manifest, Phase::checking, quiet, verifier, {}, nullptr}));

    // play's resets, then the reports in groups of four, then the launch and the game's first
    // seconds, which the fake game ends well at once.
    const std::vector<std::string> resets = {"busy", "issue", "phase", "done", "total", "filename"};
    // Six resets and the two launch writes make eight, so more than eight means that something was
    // reported between them. It also keeps the iterator ranges below inside the list.
    ASSERT_GT(recorder.writes.size(), resets.size() + 2);
    EXPECT_EQ(resets, std::vector<std::string>(recorder.writes.begin(),
                                               recorder.writes.begin() + resets.size()));
    EXPECT_EQ((std::vector<std::string>{"launching", "watching"}),
              std::vector<std::string>(recorder.writes.end() - 2, recorder.writes.end()));
    EXPECT_TRUE(model->watching());
    const std::vector<std::string> reports(recorder.writes.begin() + resets.size(),
                                           recorder.writes.end() - 2);
    ASSERT_FALSE(reports.empty());
    // A report writes four properties, so a remainder would mean a partial report or a stray write
    // among them.
    ASSERT_EQ(0u, reports.size() % 4);
    for (std::size_t i = 0; i < reports.size(); i += 4)
        EXPECT_EQ((std::vector<std::string>{"phase", "done", "total", "filename"}),
                  std::vector<std::string>(reports.begin() + i, reports.begin() + i + 4));
    // The engine's work may be on another thread, but the properties must change on the
    // application's thread, where the window reads them.
    for (QThread* thread : recorder.threads)
        EXPECT_EQ(QCoreApplication::instance()->thread(), thread);
    // The window may follow changed alone: one emission for a recorded write, no more and no
    // fewer.
    EXPECT_EQ(recorder.writes.size(), static_cast<std::size_t>(recorder.changes));
}

TEST_F(ModelTest, reportsReachTheWindowInOrder) {
    // Held at the last file's chunk: the report made before that fetch is the latest one.
    channel.hold(objectName(channel.dataDigest));
    const std::unique_ptr<Model> model = make();
    model->play(false);
    // No event has been processed yet, so this is the title play itself sets up, before a first
    // report arrives.
    EXPECT_EQ("Checking for updates", model->title().toStdString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->filename() == "data.bin"; }, limit));
    EXPECT_EQ(Phase::installing, model->phase());
    EXPECT_EQ("installing", model->phaseName().toStdString());
    // The total counts the property list, the program and the 1,000 bytes of data.bin. The first
    // two are in place and data.bin is held, so done falls short of the total by exactly 1,000.
    EXPECT_EQ(static_cast<qint64>(infoPlist.size() + gameProgram.size() + 1000), model->total());
    EXPECT_EQ(static_cast<qint64>(infoPlist.size() + gameProgram.size()), model->done());
    EXPECT_EQ("Installing game files", model->title().toStdString());
    EXPECT_EQ("Completed downloads are saved if you stop.", model->detail().toStdString());
    channel.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return platform.terminated > 0; }, limit));
}

// A watched fetch: the bytes of the chunk under way reach the window beside the reports,
// which stay exactly what an unwatched run reports, and every report resets them.
TEST_F(ModelTest, bytesOfTheChunkUnderWayAreShownBesideTheReports) {
    const std::string held = objectName(channel.dataDigest);
    // The (done, total) of every report a run applies, in order.
    const auto reports = [&](Model& model) {
        // The list is shared between the slot and the caller, because the slot still appends to it
        // after this lambda has returned.
        auto seen = std::make_shared<std::vector<std::pair<qint64, qint64>>>();
        // filename is the last of the four properties written for a report, so done and total
        // already hold that report's values here. play's resets end with filename too and add an
        // entry of their own in both runs.
        QObject::connect(&model, &Model::filenameChanged, &model,
                         [seen, &model] { seen->emplace_back(model.done(), model.total()); });
        return seen;
    };

    std::shared_ptr<std::vector<std::pair<qint64, qint64>>> unwatched;
    {
        const std::unique_ptr<Model> plain = make();
        unwatched = reports(*plain);
        plain->play(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return platform.terminated > 0; }, limit));
        // A plain fetch tells nothing about bytes on their way, so received stays at zero
        // throughout.
        EXPECT_EQ(0, plain->received());
    }
    // The first run must let go of the folder before it is deleted. Starting empty makes the
    // second run install the same files again, so the two lists can be compared, and clearing
    // terminated keeps the later wait from ending at once.
    settle();
    fs::remove_all(root());
    platform.terminated = 0;

    const Fetch fetch = channel.fetch();
    const WatchedFetch watchedFetch = [&](std::string_view name, std::stop_token stop,
                                          const Received& received) {
        // 600 of the chunk's 1,000 bytes are announced before the real fetch, which then blocks on
        // the hold. The window can thus be inspected with the chunk partly received.
        if (name == held)
            received(600);
        return fetch(name, std::move(stop));
    };
    Model model(platform, watchedFetch, VELMORA_CODESIGN);
    const auto watched = reports(model);
    channel.hold(held);
    model.play(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.received() == 600; }, limit));
    // done is the report's, made before the chunk's fetch.
    EXPECT_EQ(static_cast<qint64>(infoPlist.size() + gameProgram.size()), model.done());
    channel.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return platform.terminated > 0; }, limit));
    EXPECT_EQ(0, model.received()); // the report after the chunk reset it
    EXPECT_EQ(*unwatched, *watched);
}

TEST_F(ModelTest, secondPlayDuringAnAttemptChangesNothing) {
    channel.hold(manifestName);
    const std::unique_ptr<Model> model = make();
    model->play(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel.waiting(); }, limit));
    // Attached after the first play, so it records just what the two further calls cause, which
    // must be nothing.
    Recorder recorder(*model);
    model->play(false);
    model->play(true);
    EXPECT_EQ(0, recorder.changes);
    channel.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return platform.terminated > 0 || !model->busy(); }, limit));
    // One fetch of the manifest and one opened game show that the extra calls, online or offline,
    // were dropped and not queued for later.
    EXPECT_EQ(1, channel.calls(manifestName));
    EXPECT_EQ(1u, platform.opened.size());
}

TEST_F(ModelTest, runningGameIsActivatedInstead) {
    // Two games run, and the first one returned, 41, is brought to the front; 42 is left alone.
    platform.processes = {{41}, {42}};
    const std::unique_ptr<Model> model = make();
    Recorder recorder(*model);
    model->start();
    // Gives work that start may have queued a chance to run, so that the zero counts below mean
    // something.
    QCoreApplication::processEvents();
    EXPECT_EQ(std::vector<Platform::Process>{{41}}, platform.activated);
    EXPECT_EQ(1, platform.terminated);
    EXPECT_EQ(0, recorder.changes);
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(0, channel.calls(manifestName));
    EXPECT_TRUE(platform.opened.empty());
}

TEST_F(ModelTest, cancelDuringDownloadEndsIdleAndKeepsProgress) {
    channel.hold(objectName(channel.dataDigest));
    const std::unique_ptr<Model> model = make();
    model->play(false);
    // Both conditions are needed: the fetch blocks in the run, while the report with the file name
    // reaches the model through the event loop, and either may be seen first.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return channel.waiting() && model->filename() == "data.bin"; }, limit));
    const qint64 done = model->done();
    EXPECT_GT(done, 0);

    Recorder recorder(*model);
    model->cancel();
    EXPECT_EQ(0, recorder.changes); // cancel itself writes nothing
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, limit));

    EXPECT_FALSE(model->hasIssue());
    EXPECT_FALSE(model->launching());
    // An ended attempt clears the phase and total, but done and filename keep the last report's
    // values. The title falls back to the idle text because nothing is installed yet.
    EXPECT_FALSE(model->phase());
    EXPECT_EQ(0, model->total());
    EXPECT_EQ(done, model->done());
    EXPECT_EQ("data.bin", model->filename().toStdString());
    EXPECT_TRUE(platform.opened.empty());
    EXPECT_EQ("Install the game", model->title().toStdString());
    EXPECT_EQ("Updates are checked automatically before each game.", model->detail().toStdString());
}

TEST_F(ModelTest, cancelAfterTheRunFinishedDoesNotOpenTheGame) {
    const std::unique_ptr<Model> model = make();
    // The run is held at its last fetch while the event loop starts it; from the release on the
    // loop does not run, so the run's result cannot be applied before the cancel.
    channel.hold(objectName(channel.dataDigest));
    model->play(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel.waiting(); }, limit));
    channel.release();
    // "active" is the engine's last step before it returns the bundle.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Sleeps instead of using qWaitFor, which would turn the event loop and could apply the result
    // before the cancel. The deadline stops a broken run from hanging the test.
    while (!fs::exists(root() / "active") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(root() / "active"));
    model->cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, limit));

    EXPECT_TRUE(platform.opened.empty());
    EXPECT_EQ(0, platform.terminated);
    EXPECT_FALSE(model->hasIssue());
    EXPECT_FALSE(model->launching());
    // The cancel came too late to undo the installation, so the game counts as installed although
    // it was not opened.
    EXPECT_TRUE(model->installed());
    EXPECT_EQ("Ready to play", model->title().toStdString());
}

TEST_F(ModelTest, busyDataFolderThenSuccessOnceTheOtherLauncherQuits) {
    // This second Updater on the same root stands for another launcher: while it lives, the
    // model's run cannot take the folder.
    std::shared_ptr<Updater> other = Updater::create(root(), signer.publicKey());
    const std::unique_ptr<Model> model = make();
    model->play(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, limit));
    EXPECT_EQ(Cause::busy, kind(model->issue()));
    EXPECT_EQ("Couldn’t check for updates", model->title().toStdString());
    EXPECT_EQ("Another program is updating the game. Try again when it has finished.",
              model->detail().toStdString());

    // Dropping the last reference frees the folder, and the same model can then play without being
    // made anew.
    other.reset();
    model->play(false);
    EXPECT_FALSE(model->hasIssue()); // cleared as the attempt begins
    ASSERT_TRUE(QTest::qWaitFor([&] { return platform.terminated > 0 || !model->busy(); }, limit));
    EXPECT_FALSE(model->hasIssue()) << model->detail().toStdString();
    EXPECT_EQ(1u, platform.opened.size());
}

// A game installed on a volume that is now read-only is played, offline and online alike while
// the channel has nothing newer, with or without the data folder's lock file. An update that must
// write ends with the volume's reason first, never as game data that failed its check.
TEST_F(ModelTest, aReadOnlyDataFolderPlaysTheInstalledGame) {
    {
        // Installs the game while the folder is still writable; being the first installation, it
        // lands in slot A.
        const std::unique_ptr<Model> model = make();
        model->play(false);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return platform.terminated > 0 || !model->busy(); }, limit));
        ASSERT_EQ(1u, platform.opened.size()) << model->detail().toStdString();
    }
    settle();
    // A second channel, signed with the same key, offers build 2 without data.bin. The fetch below
    // serves it from this map, which must outlive the models using it.
    Objects newer;
    publish(newer, signer, 2, game());
    const Fetch newerFetch = [&newer](std::string_view name, std::stop_token) {
        return Body(newer.at(std::string(name)));
    };
    const Volume view(root());
    // Not every machine lets a test mount a volume, so the test is skipped with the reason instead
    // of failing.
    if (!view.mounted())
        GTEST_SKIP() << view.reason();
    platform.folder = view.path();

    struct Case {
        const char* name;
        bool lockFile; // ".lock" is there
        bool offline;  // Play offline
        bool newer;    // the channel has build 2
        bool plays;    // else the update fails to make the slot B
    };
    const Case cases[] = {
        {"offline", true, true, false, true},
        {"online, nothing newer", true, false, false, true},
        {"online, a newer build", true, false, true, false},
        {"offline, without a lock file", false, true, false, true},
        {"online, nothing newer, without a lock file", false, false, false, true},
        {"online, a newer build, without a lock file", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lock file is removed or made through root(), the writable path to the same folder;
        // the model sees it through the read-only view.
        fs::remove(root() / DataFolder::lockName);
        if (c.lockFile)
            write(root() / DataFolder::lockName, "");
        // Taken after the lock file is arranged, so that the comparison at the end covers what the
        // model and settle do, not the test's own preparation.
        const auto before = metadata(root());
        platform.opened.clear();
        platform.terminated = 0;
        std::unique_ptr<Model> model = std::make_unique<Model>(
            platform, c.newer ? newerFetch : channel.fetch(), VELMORA_CODESIGN);
        EXPECT_TRUE(model->installed());
        model->play(c.offline);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return platform.terminated > 0 || !model->busy(); }, limit));
        if (c.plays) {
            EXPECT_FALSE(model->hasIssue()) << model->detail().toStdString();
            // The path must be given through the view and in slot A, which shows that the
            // installed build was played where it lies.
            EXPECT_EQ(std::vector<fs::path>{view.path() / "A" / DataFolder::bundleName},
                      platform.opened);
        } else {
            EXPECT_TRUE(platform.opened.empty());
            ASSERT_TRUE(model->hasIssue());
            const Cause refusal = cause(model->issue());
            // The update would go into slot B, the one not in use. Making that folder is what
            // fails, so the error names B and the read-only volume, and A stays as it was.
            EXPECT_EQ(std::errc::read_only_file_system, refusal.code);
            EXPECT_EQ(view.path() / "B", refusal.path);
            EXPECT_EQ("Couldn’t update the game", model->title().toStdString());
            EXPECT_TRUE(model->detail().startsWith("Read-only file system: "))
                << model->detail().toStdString();
        }
        model.reset();
        // The folder is probed through the view too, so that settling is held to the same rule of
        // changing nothing.
        settle(view.path());
        EXPECT_EQ(before, metadata(root())) << "nothing in the data folder changed";
    }
}

// Whitespace around the key is dropped, but a line break inside it or a missing pad character is
// refused. "AAAA" is proper base64 for three bytes, so it passes as text and fails later, as a
// key, with another cause.
TEST_F(ModelTest, keyResource) {
    const std::string key = signer.publicText();
    struct Case {
        const char* name;
        std::optional<QByteArray> resource;
        Cause::Kind expected;
    };
    // Offline with nothing installed: an accepted key gets as far as Failure::offline.
    const Case cases[] = {
        {"plain", QByteArray::fromStdString(key), Cause::offline},
        {"trailing newline", QByteArray::fromStdString(key + "\n"), Cause::offline},
        {"surrounding whitespace", QByteArray::fromStdString(" \t" + key + " \r\n"),
         Cause::offline},
        {"inner line break", QByteArray::fromStdString(key.substr(0, 20) + "\n" + key.substr(20)),
         Cause::verification},
        {"no padding", QByteArray::fromStdString(key.substr(0, 43)), Cause::verification},
        {"not base64", QByteArray("not a key"), Cause::verification},
        {"missing", std::nullopt, Cause::verification},
        {"too short for a key", QByteArray("AAAA"), Cause::other},
        {"not UTF-8", QByteArray("\xff\xfe"), Cause::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform.publisher = c.resource;
        std::unique_ptr<Model> model = make();
        model->play(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, limit));
        ASSERT_TRUE(model->hasIssue());
        EXPECT_EQ(c.expected, kind(model->issue()));
        // The model goes first and the folder is awaited, so the next key is judged on its own and
        // not hidden behind a busy folder.
        model.reset();
        settle();
    }
}

TEST_F(ModelTest, resourceIsReadAgainAfterAFailedCreation) {
    platform.publisher.reset();
    const std::unique_ptr<Model> model = make();
    model->play(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, limit));
    EXPECT_EQ(Cause::verification, kind(model->issue()));

    platform.publisher = QByteArray::fromStdString(signer.publicText());
    // The same model is used again: ending as offline instead of verification proves that the new
    // key was read and accepted, and that the earlier failure was not kept.
    model->play(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, limit));
    EXPECT_EQ(Cause::offline, kind(model->issue()));
    EXPECT_EQ("Nothing is installed yet. Check your internet connection and try again.",
              model->detail().toStdString());
}

TEST_F(ModelTest, withoutADataFolderEveryAttemptEndsWithThePlatformsError) {
    platform.folderError = std::make_exception_ptr(std::runtime_error("no home folder"));
    const std::unique_ptr<Model> model = make();
    // Neither making the model nor asking whether a game is installed lets the platform's
    // exception out; it surfaces as the issue of an attempt.
    EXPECT_FALSE(model->installed());
    EXPECT_EQ("Install the game", model->title().toStdString());
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline);
        model->play(offline);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, limit));
        EXPECT_EQ(Cause::other, kind(model->issue()));
        EXPECT_EQ("no home folder", model->detail().toStdString());
    }
    EXPECT_TRUE(platform.opened.empty());
    EXPECT_FALSE(fs::exists(root())) << "nothing is written anywhere";
}

TEST_F(ModelTest, openingFailureBecomesTheIssue) {
    platform.openError =
        std::make_exception_ptr(std::system_error(ENOEXEC, std::generic_category(), "Velmora"));
    const std::unique_ptr<Model> model = make();
    model->play(false);
    // The fake notes the bundle even when it then throws, so a filled list together with an idle
    // model means that the launch was tried and its failure handled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !platform.opened.empty() && !model->busy(); }, limit));
    EXPECT_FALSE(model->launching());
    EXPECT_EQ(0, platform.terminated);
    ASSERT_TRUE(model->hasIssue());
    EXPECT_EQ(Cause::other, kind(model->issue()));
    EXPECT_EQ("Couldn’t launch the game", model->title().toStdString());
    // The reason first, then what the platform named.
    const std::string description = std::generic_category().message(ENOEXEC) + ": Velmora";
    EXPECT_EQ(description, model->detail().toStdString());
    // The language changes while the issue is shown: the title is translated on the spot, without
    // another attempt.
    model->setUk(true);
    EXPECT_EQ("Не вдалося запустити гру", model->title().toStdString());
    // A reason the window does not know stays the system's own text.
    EXPECT_EQ(description, model->detail().toStdString());

    // The installation stays; the next attempt can play it offline.
    platform.openError = nullptr;
    // Playing offline needs the installation left by the failed launch. Two entries with equal
    // paths show that the same bundle was opened again.
    model->play(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return platform.terminated > 0 || !model->busy(); }, limit));
    EXPECT_EQ(2u, platform.opened.size());
    EXPECT_EQ(platform.opened.front(), platform.opened.back());
}

TEST_F(ModelTest, languageIsStoredOnEveryWrite) {
    platform.defaults["uk"] = true;
    const std::unique_ptr<Model> model = make();
    EXPECT_TRUE(model->uk());
    EXPECT_TRUE(platform.stored.empty()); // construction only reads
    EXPECT_EQ("Так", model->t("Yes", "Так").toStdString());
    EXPECT_EQ("Встановлення гри", model->title().toStdString());

    Recorder recorder(*model);
    // Writing the value it already has still stores and announces it, so two calls give two stored
    // pairs and two changes.
    model->setUk(true); // unchanged, still stored and announced
    model->setUk(false);
    EXPECT_EQ((std::vector<std::pair<QString, bool>>{{"uk", true}, {"uk", false}}),
              platform.stored);
    EXPECT_EQ((std::vector<std::string>{"uk", "uk"}), recorder.writes);
    EXPECT_EQ(2, recorder.changes);
    EXPECT_EQ("Yes", model->t("Yes", "Так").toStdString());
    EXPECT_EQ("Install the game", model->title().toStdString());

    platform.defaults.clear();
    // A new model is needed to see the cleared store, because the setting is read during
    // construction.
    EXPECT_FALSE(make()->uk()); // an absent key reads false
}

TEST_F(ModelTest, installedIsAnyEntryAtActive) {
    const std::unique_ptr<Model> model = make();
    EXPECT_FALSE(model->installed());
    fs::create_directories(root());
    // The link points to nothing, so a check that follows links would call it absent. The entry
    // itself is what counts, and a plain directory counts as well.
    fs::create_symlink(dir / "nowhere", root() / "active");
    EXPECT_TRUE(model->installed());
    EXPECT_EQ("Ready to play", model->title().toStdString());
    fs::remove(root() / "active");
    // The same model gives a new answer after the entry is removed, so the state is looked up
    // again and not remembered.
    EXPECT_FALSE(model->installed());
    EXPECT_EQ("Install the game", model->title().toStdString());
    fs::create_directory(root() / "active");
    EXPECT_TRUE(model->installed());
}

TEST_F(ModelTest, modelMayGoWhileARunIsUnderWay) {
    channel.hold(objectName(channel.dataDigest));
    // A QPointer turns null when its object is destroyed, so it can be tested after the block
    // without touching the dead model.
    QPointer<Model> watched;
    {
        std::unique_ptr<Model> model = make();
        watched = model.get();
        model->play(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return channel.waiting(); }, limit));
    }
    // The run goes on without its Model: its reports and result must find nothing to write.
    channel.release();
    // Waits until the run has let go of the folder; the events processed next deliver what it may
    // have queued for the model that is gone.
    settle();
    QCoreApplication::processEvents();
    EXPECT_TRUE(watched.isNull());
    EXPECT_TRUE(platform.opened.empty());
}

} // namespace
} // namespace velmora::test
