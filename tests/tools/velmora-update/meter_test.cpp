#include "tests/tools/terminal.h"
#include "tools/velmora-update/meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace velmora::tool {
namespace {

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// On a terminal the line adds what has arrived of the chunk under way to the last report; the
// lines for scripts stay the reports alone.
TEST(Meter, movesWithinADownloadOnATerminalOnly) {
    {
        const test::Terminal terminal;
        Meter meter(terminal.stream());
        meter.show(Phase::installing, 2'000'000, 10'000'000, "Velmora");
        EXPECT_NE(terminal.drain().find("2.0 / 10.0 MB  20.0%"), std::string::npos);
        // The line is redrawn at most ten times a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(110));
        meter.receive(3'000'000);
        EXPECT_NE(terminal.drain().find("5.0 / 10.0 MB  50.0%"), std::string::npos);
        meter.finish();
    }

    const File file(std::tmpfile(), &std::fclose);
    ASSERT_NE(file, nullptr);
    {
        Meter meter(file.get());
        meter.show(Phase::installing, 2'000'000, 10'000'000, "Velmora");
        meter.receive(3'000'000);
        meter.finish();
    }
    std::rewind(file.get());
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, file.get()), nullptr);
    EXPECT_STREQ(line, "installing 2000000 10000000 Velmora\n");
    EXPECT_EQ(std::fgets(line, sizeof line, file.get()), nullptr);
}

} // namespace
} // namespace velmora::tool
