// The cost of a deep tree: each folder of the build is made once per run, so the folder calls
// grow with the number of distinct folders, not with their depth times their number.
#include "tests/reliability/stage.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

TEST(Tree, eachFolderIsMadeOncePerRun) {
    VELMORA_REQUIRE_NGINX();
    VELMORA_REQUIRE_STRACE("the calls cannot be counted");
    Stage stage;
    // One file 300 folders deep, and a few beside it that share its folders.
    constexpr int depth = 300;
    const fs::path app = stage.app(1);
    fs::path folder = app / "Contents/Resources";
    for (int i = 0; i < depth; ++i)
        folder /= "d";
    for (int i = 0; i < 5; ++i)
        write(folder / ("file" + std::to_string(i)), "deep " + std::to_string(i));
    (void)stage.publish(app, 1);

    const fs::path log = stage.temp / "strace.log";
    const Ran traced = spawn({strace, "-f", "-o", log.string(), "-e", "trace=mkdir,mkdirat",
                              Programs::update, "--root", stage.root.string(), "--channel",
                              stage.server().base(), "--key", stage.publicKey.string(), "--ca",
                              stage.server().ca().string(), "--codesign", Programs::codesign},
                             {}, untraced);
    ASSERT_TRUE(exited(traced, 0));
    std::ifstream in(log);
    std::size_t calls = 0;
    for (std::string line; std::getline(in, line);)
        calls += line.find("mkdir") != std::string::npos ? 1 : 0;
    // The deep folders, the few of the game and of the data folder: linear. Making each folder
    // with all its ancestors again would take about depth * depth / 2 calls.
    EXPECT_LT(calls, static_cast<std::size_t>(depth + 60)) << "mkdir calls: " << calls;
}

} // namespace
} // namespace velmora::test
