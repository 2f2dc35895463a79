// Hostile channels and a tampered data folder, through velmora-update against nginx: each ends
// with its refusal, writes nothing outside the data folder, and the installed game stays playable.
#include "engine/format/names.h"
#include "tests/reliability/stage.h"

#include "engine/base/posix.h"
#include "engine/base/printable.h"
#include "engine/format/digest.h"
#include "engine/store/data_folder.h"
#include "engine/store/proofs.h"
#include "engine/update/updater.h"
#include "tests/support/volume.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The JSON body of a signed manifest.
json bodyOf(const Bytes& manifest) {
    const std::string_view all = text(manifest);
    return json::parse(all.substr(all.find('\n') + 1));
}

std::set<std::string> objects(const fs::path& channel) {
    std::set<std::string> out;
    for (const fs::directory_entry& entry : fs::directory_iterator(channel / objectFolder))
        out.insert(entry.path().filename().string());
    return out;
}

// Where a chunk sits in a build: the file's path and the chunk's offset.
struct Place {
    std::string path;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

Place place(const json& body, const std::string& chunk) {
    for (const json& file : body["files"])
        for (std::size_t k = 0; k < file["chunks"].size(); ++k)
            if (file["chunks"][k] == chunk) {
                const std::int64_t offset = static_cast<std::int64_t>(k) * chunkSize;
                return {file["path"], offset,
                        std::min(file["size"].get<std::int64_t>() - offset, chunkSize)};
            }
    throw std::logic_error("no file holds chunk " + chunk);
}

std::string slice(const fs::path& path, std::int64_t offset, std::int64_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string out(static_cast<std::size_t>(length), '\0');
    in.read(out.data(), length);
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        VELMORA_REQUIRE_NGINX();
        stage = std::make_unique<Stage>(
            // The channel without Content-Length: the body goes out chunked.
            "        location /unsized-channel/ { alias @CHANNEL@/;"
            " sub_filter_types *; sub_filter '@@never@@' ''; }\n"
            // The channel as a steady drip: after the first KiB, 256 bytes a second.
            "        location /trickle/ { alias @CHANNEL@/; limit_rate_after 1k;"
            " limit_rate 256; }\n");
        outside = stage->temp / "outside";
        write(outside / "victim", "not the launcher's to change\n");
        write(outside / "dir/keep.txt", "nor this\n");
        first = stage->publish(1);
        ASSERT_TRUE(exited(stage->update(), 0));
        before = Stage::recordOf('A', first);
    }

    // The installed build is untouched and still plays offline.
    void playable(char letter = 'A') {
        EXPECT_EQ(letter == 'A' ? before : stage->record(), stage->record());
        const Ran offline = stage->offline();
        EXPECT_TRUE(exited(offline, 0));
        EXPECT_EQ((stage->root / std::string(1, letter) / DataFolder::bundleName).string() + "\n",
                  offline.out);
    }

    // Publishes build 2 and runs an update that stops on a missing chunk, so slot B is left
    // half assembled with its staging file equal to the published manifest: the next run resumes
    // there instead of emptying it. Returns the published manifest.
    Bytes halfAssembled() {
        const std::set<std::string> old = objects(stage->channel);
        const Bytes second = stage->publish(2);
        std::string missing;
        for (const std::string& name : objects(stage->channel))
            if (!old.contains(name) && place(bodyOf(second), name).path.ends_with("stage.pak"))
                missing = name;
        const fs::path object = stage->channel / objectFolder / missing;
        fs::rename(object, stage->temp / "held");
        EXPECT_TRUE(exited(stage->update(), 6)) << "a chunk the channel does not have";
        fs::rename(stage->temp / "held", object);
        EXPECT_EQ(second, load(stage->root / "B/staging.vlm"));
        return second;
    }

    // One chunk that build 2 adds and the update must download, with where it goes.
    std::pair<std::string, Place> newChunk(const std::set<std::string>& old, const Bytes& second) {
        for (const std::string& name : objects(stage->channel))
            if (!old.contains(name))
                return {name, place(bodyOf(second), name)};
        throw std::logic_error("build 2 added no chunk");
    }

    std::unique_ptr<Stage> stage;
    fs::path outside;
    Bytes first;
    Bytes before;
};

TEST_F(Hostile, pathsThatLeaveTheSlotAreRefused) {
    const std::string escaped = (stage->temp / "escaped").string();
    const std::vector<std::string> paths = {
        "../escaped",
        "Contents/../../../escaped",
        "Contents/Resources/../../../../../escaped",
        "Contents/..",
        escaped,
        "Contents/" + escaped,
        "Contents\\..\\..\\..\\escaped",
    };
    const std::string content = "written outside the slot\n";
    write(stage->channel / objectFolder / digest(bytes(content)), content);
    const auto data = snapshot(stage->root);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        json body = bodyOf(first);
        body["build"] = 2;
        body["files"].push_back(entry(path, content));
        write(stage->channel / manifestName, text(stage->signer.sign(body.dump())));
        EXPECT_TRUE(exited(stage->update(), 3));
        EXPECT_FALSE(fs::exists(fs::symlink_status(stage->temp / "escaped")));
        EXPECT_EQ(data, snapshot(stage->root)) << "nothing may be written before the refusal";
        playable();
    }
}

TEST_F(Hostile, linksPlantedInTheSlotBeingAssembledAreNotFollowed) {
    halfAssembled();
    stage->save();
    const std::string version = "B/Velmora.app/Contents/Resources/version.txt";
    struct Case {
        const char* name;
        std::string at; // relative to the data folder
        fs::path target;
        int status;
    };
    const std::vector<Case> cases = {
        {"a file's path, to a file outside", version, outside / "victim", 3},
        {"a file's path, to nothing outside yet", version, outside / "new", 3},
        {"a folder's path", "B/Velmora.app/Contents/Resources", outside / "dir", 3},
        {"the bundle's path", "B/Velmora.app", outside / "dir", 3},
    };
    const auto untouched = snapshot(outside);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stage->restore();
        fs::remove_all(stage->root / c.at);
        fs::create_symlink(c.target, stage->root / c.at);
        EXPECT_TRUE(exited(stage->update(), c.status));
        EXPECT_EQ(untouched, snapshot(outside));
        playable();
    }
}

TEST_F(Hostile, linksPlantedInTheActiveSlotAreOnlyReadThroughAndProved) {
    const Bytes second = stage->publish(2);
    stage->save();
    struct Case {
        const char* name;
        std::string at;       // relative to the data folder; what stood there is moved outside
        bool detectedOffline; // whether offline play refuses the tampered installation
    };
    const std::vector<Case> cases = {
        {"a file", "A/Velmora.app/Contents/Resources/level/0.dat", true},
        {"a folder", "A/Velmora.app/Contents/Resources", true},
        {"the whole slot", "A", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stage->restore();
        fs::remove_all(stage->temp / "moved");
        fs::rename(stage->root / c.at, stage->temp / "moved");
        fs::create_symlink(stage->temp / "moved", stage->root / c.at);
        const auto untouched = snapshot(stage->temp / "moved");
        if (c.detectedOffline) {
            EXPECT_TRUE(exited(stage->offline(), 3)) << "a link inside the bundle is no file";
        }
        // The update reads chunks through the link only to copy them, each proved by its digest,
        // and writes only into slot B.
        EXPECT_TRUE(exited(stage->update(), 0));
        EXPECT_EQ(untouched, snapshot(stage->temp / "moved"));
        EXPECT_EQ(Stage::recordOf('B', second), stage->record());
        playable('B');
    }
}

TEST_F(Hostile, slotFolderReplacedByALinkIsNotWrittenThrough) {
    halfAssembled();
    stage->save();
    const Bytes second = load(stage->root / "B/staging.vlm");
    {
        SCOPED_TRACE("to a copy of the half-assembled slot");
        fs::rename(stage->root / "B", outside / "B");
        fs::create_symlink(outside / "B", stage->root / "B");
        const auto untouched = snapshot(outside);
        EXPECT_TRUE(exited(stage->update(), 3));
        EXPECT_EQ(untouched, snapshot(outside));
        playable();
    }
    {
        SCOPED_TRACE("to an empty folder");
        stage->restore();
        fs::create_directories(outside / "empty");
        fs::remove_all(stage->root / "B");
        fs::create_symlink(outside / "empty", stage->root / "B");
        // Without this build's staging file the slot is emptied: the link itself goes, and the
        // build is assembled in a real folder in its place.
        EXPECT_TRUE(exited(stage->update(), 0));
        EXPECT_TRUE(fs::is_empty(outside / "empty"));
        EXPECT_FALSE(fs::is_symlink(stage->root / "B"));
        EXPECT_EQ(Stage::recordOf('B', second), stage->record());
    }
}

TEST_F(Hostile, chunkOfTheRightSizeWithWrongBytesIsRefusedAndNotWritten) {
    const std::set<std::string> old = objects(stage->channel);
    const Bytes second = stage->publish(2);
    const auto [name, where] = newChunk(old, second);
    const fs::path object = stage->channel / objectFolder / name;
    const std::string good = slice(object, 0, where.length);
    std::string bad = good;
    bad[0] = static_cast<char>(bad[0] ^ 0x5a);
    write(object, bad);

    EXPECT_TRUE(exited(stage->update(), 3));
    const fs::path assembled = stage->root / "B" / DataFolder::bundleName / where.path;
    if (fs::exists(assembled)) {
        EXPECT_NE(bad, slice(assembled, where.offset, where.length));
    }
    playable();

    write(object, good);
    EXPECT_TRUE(exited(stage->update(), 0)) << "the next run, with the right chunk, completes";
    EXPECT_EQ(Stage::recordOf('B', second), stage->record());
}

TEST_F(Hostile, endlessBodyIsCutOffAtOneChunk) {
    const std::set<std::string> old = objects(stage->channel);
    const Bytes second = stage->publish(2);
    const std::string name = newChunk(old, second).first;
    const fs::path object = stage->channel / objectFolder / name;
    // A gibibyte without the disk space: what the channel sends for the chunk never ends, as far
    // as one chunk is concerned.
    constexpr std::int64_t huge = std::int64_t{1} << 30;
    fs::resize_file(object, huge);
    for (const char* location : {"/macos/", "/unsized-channel/"}) {
        SCOPED_TRACE(location);
        EXPECT_TRUE(exited(stage->update({}, {}, stage->server().url(location)), 6));
        playable();
        const std::string asked = std::string(location) + velmora::objectName(name);
        std::int64_t sent = -1;
        for (const Nginx::Request& request : stage->server().log())
            if (request.path == asked)
                sent = request.bytes;
        // The client stops reading at the limit; what the server got out before it noticed is
        // at most the limit plus what the sockets buffer, far from the whole body.
        EXPECT_GE(sent, 0) << "the chunk was asked for";
        EXPECT_LT(sent, 64 * 1'048'576);
    }
}

TEST_F(Hostile, steadyDripIsBoundedByTheTransferDeadline) {
    // The timeout is the longest wait for the next byte, so a channel that keeps a byte coming
    // is waited for, but each transfer also has a deadline of deadlineFactor timeouts (40 s at
    // --timeout 2). Build 2 changes one file, so the update fetches the manifest and one chunk,
    // all of it through the drip (256 B/s after a free first KiB, which nginx sends as a second's
    // worth about once a second: the timeout must be longer than that).
    const fs::path app = stage->temp / "drip-app";
    game(app, 1);
    write(app / "Contents/Resources/version.txt", "dripped\n");
    const Bytes second = stage->publish(app, 2);
    // The manifest alone outlasts the timeout many times over, but not the deadline.
    ASSERT_GT(second.size(), 1024u + 2 * 256u);
    ASSERT_LT(second.size(), 1024u + 10 * 256u);
    const Ran slow =
        stage->update({"--timeout", "2"}, {.kill = {}, .deadline = std::chrono::seconds(120)},
                      stage->server().url("/trickle/"));
    EXPECT_TRUE(exited(slow, 0));
    EXPECT_EQ(Stage::recordOf('B', second), stage->record());

    // A chunk that would take more than a minute to drip is cut off at the deadline.
    write(app / "Contents/Resources/version.txt", pattern(16'384, 7));
    const Bytes third = stage->publish(app, 3);
    const Ran endless =
        stage->update({"--timeout", "2"}, {.kill = {}, .deadline = std::chrono::seconds(120)},
                      stage->server().url("/trickle/"));
    EXPECT_TRUE(exited(endless, 8)) << "a network error, not a hang";
    EXPECT_EQ(Stage::recordOf('B', second), stage->record());
    playable('B');
}

TEST_F(Hostile, manifestsThatMustNotReplaceTheInstalledBuildAreRefused) {
    const Bytes second = stage->publish(2);
    ASSERT_TRUE(exited(stage->update(), 0));
    const Bytes installed = Stage::recordOf('B', second);
    Signer stranger;
    json resigned = bodyOf(second);
    resigned["note"] = "the same build signed again";
    json newer = bodyOf(second);
    newer["build"] = 3;
    struct Case {
        const char* name;
        Bytes manifest;
    };
    const std::vector<Case> cases = {
        {"a newer build signed by another key", stranger.sign(newer.dump())},
        {"an older build", first},
        {"the installed build signed again", stage->signer.sign(resigned.dump())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(stage->channel / manifestName, text(c.manifest));
        const auto data = snapshot(stage->root);
        EXPECT_TRUE(exited(stage->update(), 3));
        EXPECT_EQ(data, snapshot(stage->root)) << "nothing may be written before the refusal";
        EXPECT_EQ(installed, stage->record());
        playable('B');
    }
}

TEST_F(Hostile, aSignalWhileTheVerifierRunsIsAStopOnlyWhenOneWasAsked) {
    // A verifier that says it runs and then waits, and one that dies of a signal by itself.
    const fs::path stalls = stage->temp / "stalls";
    write(stalls, "#!/bin/sh\necho verifier running >&2\nexec sleep 60\n", true);
    const fs::path dies = stage->temp / "dies";
    write(dies, "#!/bin/sh\nkill -KILL $$\n", true);
    const Bytes second = stage->publish(2);
    struct Case {
        const char* name;
        fs::path verifier;
        std::vector<std::string> extra;
        int status;
        std::string last; // the last line of standard error
    };
    const std::string refused = "error: Game data could not be verified. Please retry.";
    const std::vector<Case> cases = {
        {"Ctrl-C while a new build is verified", stalls, {}, 130, "Stopped."},
        {"Ctrl-C while the installed build is checked",
         stalls,
         {"--offline", "--uk"},
         130,
         "Зупинено."},
        {"a verifier killed with no stop asked, new build", dies, {}, 3, refused},
        {"a verifier killed with no stop asked, installed build", dies, {"--offline"}, 3, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra = {"--codesign", c.verifier.string()};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        const Watch watch{
            .kill = {},
            .deadline = std::chrono::seconds(30),
            .interrupt = [](std::string_view line) { return line == "verifier running"; }};
        const Ran ran = stage->update(extra, watch);
        EXPECT_TRUE(exited(ran, c.status));
        ASSERT_FALSE(ran.err.empty());
        EXPECT_EQ(c.last, ran.err.back());
        EXPECT_EQ(before, stage->record());
    }
    EXPECT_TRUE(exited(stage->update(), 0)) << "the next run goes on from what was kept";
    EXPECT_EQ(Stage::recordOf('B', second), stage->record());
}

TEST_F(Hostile, strayEntriesInBothSlotsAreSweptFromTheSlotBeingAssembledOnly) {
    // A file manager's hidden file, a folder and a link that no build lists, planted in the
    // installed copy and in the half-assembled one beside it.
    const Bytes second = halfAssembled();
    stage->save();
    struct Case {
        const char* name;
        std::string at; // relative to a bundle
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"a hidden file", "Contents/Resources/.directory",
         [](const fs::path& at) { write(at, "[Desktop Entry]\n"); }},
        {"a folder with a file in it", "Contents/Stray",
         [](const fs::path& at) { write(at / "kept.txt", "left by a user\n"); }},
        {"a link to a folder outside", "Contents/link",
         [this](const fs::path& at) { fs::create_symlink(outside / "dir", at); }},
    };
    const auto untouched = snapshot(outside);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stage->restore();
        for (const char* letter : {"A", "B"})
            c.plant(stage->root / letter / "Velmora.app" / c.at);
        EXPECT_TRUE(exited(stage->offline(), 3)) << "the installed copy holds more than listed";

        EXPECT_TRUE(exited(stage->update(), 0)) << "the repair converges";
        EXPECT_EQ(Stage::recordOf('B', second), stage->record());
        EXPECT_FALSE(fs::exists(fs::symlink_status(stage->root / "B/Velmora.app" / c.at)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(stage->root / "A/Velmora.app" / c.at)))
            << "the slot that was active is not touched";
        EXPECT_EQ(untouched, snapshot(outside)) << "a link is removed, never followed";
        playable('B');
    }
}

TEST_F(Hostile, aVolumeThatFillsDuringAnUpdateIsTheNoSpaceFailureAtEachWrite) {
    // Room for two slots of the game and the margin kept free beside a chunk, no more.
    const Volume volume(Volume::tmpfs, "160m");
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    const fs::path root = volume.path() / "data";
    const fs::path filler = volume.path() / "filler";
    const std::vector<std::string> here = {"--root", root.string()};
    const auto run = [&](std::vector<std::string> extra, const Watch& watch = {}) {
        extra.insert(extra.begin(), here.begin(), here.end());
        return stage->update(extra, watch);
    };
    ASSERT_TRUE(exited(run({}), 0));
    const Bytes installed = load(root / "active");
    const Bytes second = stage->publish(2);
    // A verifier that fills the volume and then accepts: the switch is the write that finds it
    // full.
    const fs::path filling = stage->temp / "filling-verifier";
    write(filling,
          "#!/bin/sh\nhead -c 1G /dev/zero >'" + filler.string() + "' 2>/dev/null\nexec '" +
              Programs::codesign + "' \"$@\"\n",
          true);
    enum class Full { before, atTheFirstReport, inTheVerifier };
    struct Case {
        const char* name; // the write that finds the volume full
        Full full;
    };
    const std::vector<Case> cases = {
        {"the staging file", Full::before},
        // The check of the room before each chunk may notice first: the same refusal.
        {"the chunks, copied and downloaded", Full::atTheFirstReport},
        {"the record, at the switch", Full::inTheVerifier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(filler);
        if (c.full == Full::before)
            volume.fill();
        Watch watch;
        if (c.full == Full::atTheFirstReport)
            watch.held = [&] { volume.fill(); }; // the run waits at its first report meanwhile
        const Ran ran = run(c.full == Full::inTheVerifier
                                ? std::vector<std::string>{"--codesign", filling.string()}
                                : std::vector<std::string>{},
                            watch);
        EXPECT_TRUE(exited(ran, 5));
        ASSERT_FALSE(ran.err.empty());
        // The data folder's disk; with how much more it needs where the check before a chunk
        // noticed first, as a write does not tell how much it lacked.
        const std::string where = " on the disk of " + root.string() + " and try again.";
        const std::string& line = ran.err.back();
        EXPECT_TRUE(line == "error: Free up space" + where ||
                    (c.full == Full::atTheFirstReport && line.starts_with("error: Free up ") &&
                     line.ends_with(" MB more" + where)))
            << line;
        EXPECT_EQ(installed, load(root / "active"));
        EXPECT_FALSE(fs::exists(root / ".active.tmp"));

        fs::remove(filler);
        const Ran offline = run({"--offline"});
        EXPECT_TRUE(exited(offline, 0)) << "the installed build still plays";
        EXPECT_EQ((root / "A/Velmora.app").string() + "\n", offline.out);
    }
    fs::remove(filler);
    EXPECT_TRUE(exited(run({}), 0)) << "with room again, the update completes";
    EXPECT_EQ(Stage::recordOf('B', second), load(root / "active"));
}

TEST_F(Hostile, namesWithControlCharactersArePrintedEscapedOnLinesOfTheirOwn) {
    // Every byte of standard error is printable but for the line feeds between lines.
    const auto clean = [](const std::string& line) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            if (byte < 0x20 || byte == 0x7f)
                return false;
            if (byte == 0xc2 && i + 1 < line.size() &&
                static_cast<unsigned char>(line[i + 1]) < 0xa0)
                return false; // C1, U+0080 to U+009F
        }
        return true;
    };
    struct Case {
        const char* name;
        std::string file; // the last component of a path the signed manifest lists
    };
    const std::vector<Case> cases = {
        {"a forged progress line", "evil\nverifying 20000235 20000235 Velmora"},
        {"a carriage return and a terminal's escape sequence", "\r\x1b[2J\x1b]0;owned\x07"},
        {"DEL and C1", "del\x7f csi\xc2\x9b"
                       "2J"},
    };
    std::int64_t build = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = "named " + c.file;
        write(stage->channel / objectFolder / digest(bytes(content)), content);
        json body = bodyOf(first);
        body["build"] = ++build;
        body["files"].push_back(entry("Contents/Resources/" + c.file, content));
        write(stage->channel / manifestName, text(stage->signer.sign(body.dump())));

        const Ran ran = stage->update();
        EXPECT_TRUE(exited(ran, 0));
        bool named = false;
        for (const std::string& line : ran.err) {
            EXPECT_TRUE(clean(line)) << printable(line);
            EXPECT_TRUE(line.starts_with("installing ") || line.starts_with("verifying "))
                << printable(line);
            named = named || line.ends_with(" " + printable(c.file));
        }
        EXPECT_TRUE(named) << "the name is shown, escaped";
    }

    // An error that carries a name is still one line: here the data folder's own, below a
    // file, so that it cannot be made.
    write(stage->temp / "file", "");
    const Ran failed =
        stage->update({"--root", (stage->temp / "file" / "data\nerror: forged").string()});
    EXPECT_TRUE(exited(failed, 1));
    ASSERT_EQ(1u, failed.err.size()) << "one line, the error";
    EXPECT_TRUE(failed.err.front().starts_with("error: ")) << failed.err.front();
    EXPECT_NE(std::string::npos, failed.err.front().find("data\\nerror: forged"))
        << failed.err.front();
}

} // namespace
} // namespace velmora::test
