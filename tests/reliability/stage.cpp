/*
 * Sets up a reliability test and runs the real programs in it as child processes: a generated game
 * bundle is published into a channel folder that nginx serves, and installed from there into a
 * data folder. The Stage constructor prepares the key pair, channel and server that later calls to
 * publish and update rely on. Afterwards a test reads the active record, lists stray entries, or
 * compares snapshots of a folder taken before and after a step. One saved copy of the data folder
 * lets a step be repeated from the same starting state.
 */
#include "tests/reliability/stage.h"
#include "engine/format/names.h"

#include "engine/base/posix.h"
#include "engine/format/digest.h"
#include "engine/format/record.h"
#include "engine/store/data_folder.h"
#include "engine/update/updater.h"
#include "tests/support/local.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace velmora::test {

namespace fs = std::filesystem;

void game(const fs::path& app, int build) {
    const fs::path contents = app / "Contents";
    write(contents / "Info.plist", infoPlist);
    write(contents / "MacOS/Velmora", "#!/bin/sh\necho build " + std::to_string(build) + "\n",
          true);
    // Two chunks that stay and a last one, shorter, that grows by a byte with every build.
    std::string pak = pattern(2 * chunkSize, 1);
    // Only this part depends on build: build 7 ends in 1,048,583 bytes and build 8 in 1,048,584,
    // after the same 2 * chunkSize bytes.
    pak += pattern(1'048'576 + build, 100);
    write(contents / "Resources/stage.pak", pak);
    // Sizes run from 131,072 to 786,432 bytes with seeds 10 to 15; none depends on build, so these
    // files stay the same between builds.
    for (int i = 0; i < 6; ++i)
        write(contents / "Resources/level" / (std::to_string(i) + ".dat"),
              pattern(131'072 * (i + 1), 10 + static_cast<unsigned>(i)));
    write(contents / "Resources/version.txt", std::to_string(build) + "\n");
    write(contents / "Resources/empty", "");
}

// The paths can be built from temp because it is declared before them. root is only named here,
// not created, so record and strays must cope with its absence.
Stage::Stage(std::string extra)
    : root(temp / "data"), channel(temp / "channel"), key(temp / "key.pem"),
      publicKey(temp / "publisher.txt") {
    fs::create_directories(channel);
    signer.save(key);
    write(publicKey, signer.publicText() + "\n");
    nginx_ = std::make_unique<Nginx>(
        channel, "        location /slow/ { alias @CHANNEL@/; limit_rate 16m; }\n" + extra);
}

fs::path Stage::app(int build) {
    // The counter, not the build number, names the folder, so asking twice for one build gives two
    // separate bundles.
    const fs::path folder = temp / ("game" + std::to_string(++games_));
    game(folder, build);
    return folder;
}

Bytes Stage::publish(const fs::path& app, int build) {
    std::vector<std::string> arguments{Programs::publish, "build",   "--key",
                                       key.string(),      "--build", std::to_string(build)};
    arguments.insert(arguments.end(), publishing.begin(), publishing.end());
    arguments.insert(arguments.end(), {app.string(), channel.string()});
    const Ran ran = spawn(arguments);
    // Throwing stops the test here, before an older manifest still in the channel could be taken
    // for the new one.
    if (ran.status != 0) {
        std::string why;
        for (const std::string& line : ran.err)
            why += line + "\n";
        throw std::runtime_error("velmora-publish failed:\n" + why);
    }
    return load(channel / manifestName);
}

Ran Stage::update(const std::vector<std::string>& extra, const Watch& watch, std::string url) {
    const std::pair<std::string, std::string> defaults[] = {
        {"--root", root.string()},
        {"--channel", url.empty() ? nginx_->url("/slow/") : url},
        {"--key", publicKey.string()},
        {"--ca", nginx_->ca().string()},
        {"--codesign", Programs::codesign},
        {"--timeout", "5"},
    };
    // An option given in extra takes the place of its default: the tool refuses one given twice.
    std::vector<std::string> arguments{Programs::update};
    // Whole elements are compared: {"--timeout", "1"} in extra drops the default pair, whereas
    // "--timeout=1" would not match it.
    for (const auto& [option, value] : defaults)
        if (std::find(extra.begin(), extra.end(), option) == extra.end())
            arguments.insert(arguments.end(), {option, value});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return spawn(arguments, watch);
}

Ran Stage::offline() {
    return update({"--offline"});
}

void Stage::save() {
    // The old copy goes first, since fs::copy with these options reports an error for a file that
    // already exists.
    fs::remove_all(temp / "saved");
    fs::copy(root, temp / "saved", fs::copy_options::recursive);
}

void Stage::restore() {
    // Needs an earlier save, because root is deleted before the copy is read.
    fs::remove_all(root);
    fs::copy(temp / "saved", root, fs::copy_options::recursive);
}

std::optional<Bytes> Stage::record() const {
    std::error_code error;
    // Looks at the entry itself, so a dangling link counts as present and goes on to load.
    if (fs::symlink_status(root / "active", error).type() == fs::file_type::not_found)
        return std::nullopt;
    return load(root / "active");
}

Bytes Stage::recordOf(char letter, const Bytes& manifest) {
    return Record{std::string(1, letter), manifest}.encode();
}

std::vector<std::string> Stage::strays() const {
    std::vector<std::string> out;
    if (!fs::exists(root))
        return out;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name != ".lock" && name != "active" && name != "A" && name != "B")
            out.push_back(name);
    }
    for (const char* letter : {"A", "B"}) {
        // A slot that is absent, or is a link to a folder, is not searched.
        if (!fs::is_directory(fs::symlink_status(root / letter)))
            continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(root / letter)) {
            const std::string name = entry.path().filename().string();
            if (name != "staging.vlm" && name != DataFolder::bundleName)
                out.push_back(std::string(letter) + "/" + name);
        }
    }
    // Below the slots' own entries, which the listing above has judged already.
    for (const char* letter : {"A", "B"}) {
        const fs::path bundle = root / letter / DataFolder::bundleName;
        if (!fs::is_directory(fs::symlink_status(bundle)))
            continue;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(bundle)) {
            const std::string name = entry.path().filename().string();
            // A file .version.txt.12.tmp in slot A's Resources, for example, is reported with its
            // path from root, starting with "A/".
            if (name.starts_with(".") && name.ends_with(".tmp"))
                out.push_back(entry.path().lexically_relative(root).string());
        }
    }
    return out;
}

// Permissions and times are not recorded, so a change to those alone leaves two snapshots equal.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::is_directory(fs::symlink_status(folder))) {
        out[""] = "file:" + slurp(folder);
        return out;
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        // Links are tested first because is_directory follows them and would report a link to a
        // folder as a folder.
        if (entry.is_symlink())
            out[name] = "link:" + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            out[name] = "folder";
        else
            out[name] = "file:" + slurp(entry.path());
    }
    return out;
}

::testing::AssertionResult exited(const Ran& ran, int status) {
    // A run that timed out fails even when its status matches.
    if (ran.status == status && !ran.timedOut)
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    result << "exit status " << ran.status << " instead of " << status
           << (ran.timedOut ? " (timed out)" : "") << "; standard error:";
    for (const std::string& line : ran.err)
        result << "\n  " << line;
    return result;
}

} // namespace velmora::test
