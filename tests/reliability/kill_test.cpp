// velmora-update killed with SIGKILL anywhere in an install or an update: every state it leaves
// must be one from which the next run completes, with the installed game playable meanwhile.
#include "tests/reliability/stage.h"

#include "engine/base/posix.h"
#include "engine/format/crypto.h"
#include "engine/format/manifest.h"
#include "engine/store/data_folder.h"
#include "engine/update/updater.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// A report as velmora-update prints it when standard error is not a terminal:
// "PHASE DONE TOTAL FILENAME".
struct Report {
    std::string phase;
    std::int64_t done = 0;
    std::int64_t total = 0;
};

std::optional<Report> report(std::string_view line) {
    Report out;
    const std::size_t a = line.find(' ');
    const std::size_t b = line.find(' ', a + 1);
    const std::size_t c = line.find(' ', b + 1);
    if (a == std::string_view::npos || b == std::string_view::npos || c == std::string_view::npos)
        return std::nullopt;
    out.phase = line.substr(0, a);
    if (out.phase != "checking" && out.phase != "installing" && out.phase != "verifying")
        return std::nullopt;
    const auto number = [&](std::size_t from, std::size_t to, std::int64_t& value) {
        return std::from_chars(line.data() + from, line.data() + to, value).ec == std::errc();
    };
    if (!number(a + 1, b, out.done) || !number(b + 1, c, out.total))
        return std::nullopt;
    return out;
}

std::size_t reports(const Ran& ran) {
    std::size_t count = 0;
    for (const std::string& line : ran.err)
        count += report(line).has_value() ? 1 : 0;
    return count;
}

// Kills the run right after its k-th progress report (counted from 1).
Watch afterReport(std::size_t k) {
    auto seen = std::make_shared<std::size_t>(0);
    return {.kill = [seen, k](std::string_view line) { return report(line) && ++*seen == k; },
            .deadline = std::chrono::seconds(20)};
}

// Kills the run when its standard error carries exactly this line.
Watch atLine(std::string marker) {
    return {.kill = [marker](std::string_view line) { return line == marker; },
            .deadline = std::chrono::seconds(20)};
}

// count report numbers from 1 to last, spread evenly, first and last included.
std::vector<std::size_t> spread(std::size_t last, std::size_t count) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(1 + i * (last - 1) / (count - 1));
    return out;
}

// A verifier that prints marker on standard error before or after running the real one, then
// waits, so that a kill on the marker lands inside the verifier or between its verdict and the
// switch.
fs::path verifier(const fs::path& folder, std::string_view name, bool afterVerdict) {
    const fs::path script = folder / std::string(name);
    std::string text = "#!/bin/sh\n";
    if (afterVerdict)
        text += std::string(Programs::codesign) + " \"$@\" || exit $?\necho " + std::string(name) +
                " >&2\nexec sleep 10\n";
    else
        text += "echo " + std::string(name) + " >&2\nsleep 10\nexec " +
                std::string(Programs::codesign) + " \"$@\"\n";
    write(script, text, true);
    return script;
}

class Kill : public ::testing::Test {
  protected:
    void SetUp() override {
        VELMORA_REQUIRE_NGINX();
        stage = std::make_unique<Stage>();
    }

    // What must hold right after a kill: "active" is one whole published record, and while it is
    // still the one from before, that installation plays offline.
    void afterKill(const std::optional<Bytes>& before, const Bytes& after) {
        const std::optional<Bytes> record = stage->record();
        if (record && *record == after)
            return;
        ASSERT_EQ(before, record) << "the record is neither the old one nor the new one";
        const Ran offline = stage->offline();
        if (!before) {
            EXPECT_TRUE(exited(offline, 6)) << "nothing installed yet: nothing to play offline";
            return;
        }
        ASSERT_TRUE(exited(offline, 0));
        const fs::path bundle =
            stage->root / std::string(1, static_cast<char>((*before)[0])) / DataFolder::bundleName;
        EXPECT_EQ(bundle.string() + "\n", offline.out);
    }

    // What must hold after the next, uninterrupted run.
    void completes(const Bytes& after, const std::vector<std::string>& extra = {}) {
        const Ran next = stage->update(extra);
        ASSERT_TRUE(exited(next, 0));
        const fs::path bundle =
            stage->root / std::string(1, static_cast<char>(after[0])) / DataFolder::bundleName;
        EXPECT_EQ(bundle.string() + "\n", next.out);
        EXPECT_EQ(after, stage->record());
        const Ran offline = stage->offline();
        EXPECT_TRUE(exited(offline, 0));
        EXPECT_EQ(bundle.string() + "\n", offline.out);
        EXPECT_EQ(std::vector<std::string>{}, stage->strays());
    }

    // A kill at each of 14 reports spread over a run from the saved data folder (or from an empty
    // one when none is saved), each followed by the checks above.
    void killEverywhere(const std::optional<Bytes>& before, const Bytes& after) {
        const bool fromEmpty = !before;
        if (fromEmpty)
            fs::remove_all(stage->root);
        else
            stage->restore();
        const Ran reference = stage->update();
        ASSERT_TRUE(exited(reference, 0));
        const std::size_t total = reports(reference);
        ASSERT_GE(total, 14u) << "too few reports to spread the kills over";

        for (const std::size_t k : spread(total, 14)) {
            SCOPED_TRACE("killed after report " + std::to_string(k) + " of " +
                         std::to_string(total));
            if (fromEmpty)
                fs::remove_all(stage->root);
            else
                stage->restore();
            const Ran killed = stage->update({}, afterReport(k));
            ASSERT_FALSE(killed.timedOut);
            // A kill after the last report can come too late: then the run simply finished.
            if (!killed.killed) {
                ASSERT_TRUE(exited(killed, 0));
            }
            afterKill(before, after);
            completes(after);
            if (HasFatalFailure())
                return;
        }
    }

    std::unique_ptr<Stage> stage;
};

TEST_F(Kill, installCompletesAfterAKillAnywhere) {
    const Bytes first = stage->publish(1);
    killEverywhere(std::nullopt, Stage::recordOf('A', first));
}

TEST_F(Kill, updateCompletesAfterAKillAnywhereAndTheOldBuildStaysPlayable) {
    const Bytes first = stage->publish(1);
    ASSERT_TRUE(exited(stage->update(), 0));
    stage->save();
    const Bytes second = stage->publish(2);
    killEverywhere(Stage::recordOf('A', first), Stage::recordOf('B', second));
}

// The same with frames and deltas in the channel: the changed chunk comes as its delta, decoded
// against the installed build's chunk, wherever the kill lands.
TEST_F(Kill, updateByDeltasCompletesAfterAKillAnywhere) {
    stage->publishing = {"--compress", "--level", "3"};
    const Bytes first = stage->publish(1);
    ASSERT_TRUE(exited(stage->update(), 0));
    stage->save();
    const Bytes second = stage->publish(2);
    const Manifest manifest = Manifest::parse(second, PublicKey(stage->signer.publicKey()));
    ASSERT_TRUE(std::ranges::any_of(manifest.files, [](const Manifest::File& file) {
        return !file.deltas.empty();
    })) << "the channel lists no delta";
    killEverywhere(Stage::recordOf('A', first), Stage::recordOf('B', second));
}

TEST_F(Kill, aroundTheVerifierAndTheSwitch) {
    const Bytes first = stage->publish(1);
    ASSERT_TRUE(exited(stage->update(), 0));
    stage->save();
    const Bytes second = stage->publish(2);
    const Bytes before = Stage::recordOf('A', first);
    const Bytes after = Stage::recordOf('B', second);

    const fs::path inside = verifier(stage->temp.path(), "verifier-started", false);
    const fs::path verdict = verifier(stage->temp.path(), "verifier-accepted", true);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        Watch watch;
        bool beforeSwitch; // whether the kill is sure to land before "active" is replaced
    };
    const std::vector<Case> cases = {
        {"inside the verifier", {"--codesign", inside.string()}, atLine("verifier-started"), true},
        {"after the verifier accepted",
         {"--codesign", verdict.string()},
         atLine("verifier-accepted"),
         true},
        {"after the last verifying report",
         {},
         {.kill =
              [](std::string_view line) {
                  const std::optional<Report> r = report(line);
                  return r && r->phase == "verifying" && r->done == r->total;
              },
          .deadline = std::chrono::seconds(20)},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stage->restore();
        const Ran killed = stage->update(c.arguments, c.watch);
        ASSERT_FALSE(killed.timedOut);
        if (c.beforeSwitch) {
            ASSERT_TRUE(killed.killed);
            EXPECT_EQ(before, stage->record());
        } else if (!killed.killed) {
            ASSERT_TRUE(exited(killed, 0));
        }
        afterKill(before, after);
        completes(after);
    }
}

TEST_F(Kill, atTheRenameOfTheRecord) {
    constexpr char strace[] = "/usr/bin/strace";
    if (::access(strace, X_OK) != 0)
        GTEST_SKIP() << strace << " is not installed (apt-get install strace); a kill cannot be "
                     << "placed on one system call";
    const Bytes first = stage->publish(1);
    ASSERT_TRUE(exited(stage->update(), 0));
    const Bytes second = stage->publish(2);
    // The update's renames: the staging file's, then the record's. The second one is made to fail
    // and SIGKILL delivered on it, so the process dies with the new record written and flushed
    // under its temporary name, and not yet renamed.
    const fs::path log = stage->temp / "strace.log";
    const Ran killed =
        spawn({strace, "-f", "-o", log.string(), "-e", "trace=rename,renameat,renameat2", "-e",
               "inject=rename,renameat,renameat2:error=EIO:signal=KILL:when=2", Programs::update,
               "--root", stage->root.string(), "--channel", stage->server().base(), "--key",
               stage->publicKey.string(), "--ca", stage->server().ca().string(), "--codesign",
               Programs::codesign},
              {.kill = {}, .deadline = std::chrono::seconds(20)}, untraced);
    ASSERT_FALSE(killed.timedOut);
    EXPECT_NE(0, killed.status);
    const Bytes before = Stage::recordOf('A', first);
    EXPECT_EQ(before, stage->record());
    bool written = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(stage->root))
        written = written || entry.path().filename().string().starts_with(".active.");
    ASSERT_TRUE(written) << "the kill missed the record's rename; strace saw:\n" << text(load(log));
    afterKill(before, Stage::recordOf('B', second));
    completes(Stage::recordOf('B', second));
}

} // namespace
} // namespace velmora::test
