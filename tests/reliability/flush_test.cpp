// What a power cut could lose: the order of flushes and renames velmora-update makes, as strace
// sees them. Every file the new "active" names is on disk before the record is renamed into place,
// the record's own content before its rename, and the rename itself by the flush of its folder.
#include "engine/store/data_folder.h"
#include "engine/update/updater.h"
#include "tests/reliability/stage.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// One traced call: "fsync" with the path of its descriptor, or a rename with its two paths.
struct Call {
    std::string name;
    std::vector<std::string> paths; // fsync: the descriptor's file; rename: from, to
};

// Reads strace -f -y output. A call split by another thread ("<unfinished ...>" and "<...
// resumed>") is taken where it began.
std::vector<Call> calls(const fs::path& log) {
    std::vector<Call> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::size_t open = line.find('(');
        if (open == std::string::npos || line.find("resumed>") != std::string::npos)
            continue;
        std::size_t start = line.find_last_of(' ', open);
        start = start == std::string::npos ? 0 : start + 1;
        Call call{line.substr(start, open - start), {}};
        if (call.name.starts_with("fsync") || call.name.starts_with("fdatasync")) {
            const std::size_t from = line.find('<', open);
            const std::size_t to = line.find('>', from);
            if (from != std::string::npos && to != std::string::npos)
                call.paths.push_back(line.substr(from + 1, to - from - 1));
        } else if (call.name.starts_with("rename")) {
            // rename's two paths, or for renameat each name with the folder it is in: -y prints
            // that folder's descriptor as 3</its/path>.
            std::string folder;
            for (std::size_t at = open + 1; at < line.size() && line[at] != ')';) {
                if (line[at] == '"') {
                    const std::size_t to = line.find('"', at + 1);
                    std::string name = line.substr(at + 1, to - at - 1);
                    call.paths.push_back(folder.empty() || name.starts_with('/')
                                             ? name
                                             : (fs::path(folder) / name).string());
                    folder.clear();
                    at = to + 1;
                } else if (line[at] == '<') {
                    const std::size_t to = line.find('>', at);
                    folder = line.substr(at + 1, to - at - 1);
                    at = to + 1;
                } else {
                    ++at;
                }
            }
        }
        out.push_back(std::move(call));
    }
    return out;
}

bool flushed(const std::vector<Call>& calls, std::size_t from, std::size_t to,
             const std::string& path) {
    for (std::size_t i = from; i < to && i < calls.size(); ++i)
        if ((calls[i].name == "fsync" || calls[i].name == "fdatasync") && !calls[i].paths.empty() &&
            calls[i].paths[0] == path)
            return true;
    return false;
}

TEST(PowerLoss, everythingTheRecordNamesIsFlushedBeforeItsRename) {
    VELMORA_REQUIRE_NGINX();
    VELMORA_REQUIRE_STRACE("the flush order cannot be observed");
    Stage stage;
    const Bytes manifest = stage.publish(1);
    const fs::path log = stage.temp / "strace.log";
    // strace runs velmora-update: the same arguments as Stage::update, behind strace's own.
    const std::vector<std::string> tracer = {
        strace, "-f",        "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
        "-o",   log.string()};
    const Ran traced = [&] {
        Watch watch;
        std::vector<std::string> arguments = tracer;
        arguments.insert(arguments.end(),
                         {Programs::update, "--root", stage.root.string(), "--channel",
                          stage.server().base(), "--key", stage.publicKey.string(), "--ca",
                          stage.server().ca().string(), "--codesign", Programs::codesign});
        return spawn(arguments, watch, untraced);
    }();
    ASSERT_TRUE(exited(traced, 0));
    ASSERT_EQ(Stage::recordOf('A', manifest), stage.record());

    const std::vector<Call> seen = calls(log);
    const std::string record = (stage.root / "active").string();
    std::size_t switched = seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i].name.starts_with("rename") && seen[i].paths.size() == 2 &&
            seen[i].paths[1] == record)
            switched = i;
    ASSERT_LT(switched, seen.size()) << "no rename onto " << record << " in " << log;

    // Each atomic write (the staging file, then the record): content flushed before the rename,
    // the folder's entries after it.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i].name.starts_with("rename"))
            continue;
        SCOPED_TRACE(seen[i].paths.back());
        ASSERT_EQ(2u, seen[i].paths.size());
        const fs::path from = seen[i].paths[0];
        const fs::path to = seen[i].paths[1];
        EXPECT_TRUE(flushed(seen, 0, i, from.string())) << "content not flushed before the rename";
        EXPECT_TRUE(flushed(seen, i + 1, seen.size(), to.parent_path().string()))
            << "folder not flushed after the rename";
    }

    // Every file of the bundle, and every folder that holds one, before the switch.
    const fs::path bundle = stage.root / "A" / DataFolder::bundleName;
    std::set<std::string> folders = {(stage.root / "A").string(), bundle.string()};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(bundle)) {
        SCOPED_TRACE(entry.path().string());
        if (entry.is_directory())
            folders.insert(entry.path().string());
        else
            EXPECT_TRUE(flushed(seen, 0, switched, entry.path().string()))
                << "a game file is not on disk when the record names its slot";
    }
    for (const std::string& folder : folders)
        EXPECT_TRUE(flushed(seen, 0, switched, folder))
            << folder << ": its entries are not on disk when the record names the slot";
}

} // namespace
} // namespace velmora::test
