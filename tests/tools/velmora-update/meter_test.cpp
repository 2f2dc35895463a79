#include "tests/support/terminal.h"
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

// The rate and the time left join the line once a download has gone on steadily for a while,
// and not for work that fetches nothing.
TEST(Meter, showsTheRateAndTheTimeLeftOfADownloadOnly) {
    for (const bool downloading : {true, false}) {
        SCOPED_TRACE(downloading ? "downloading" : "copying");
        const test::Terminal terminal;
        Meter meter(terminal.stream());
        std::int64_t done = 0;
        std::string last;
        for (int i = 0; i < 26; ++i) {
            meter.show(Phase::installing, done, 100'000'000, "Velmora");
            if (downloading)
                meter.fetched(200'000);
            done += 200'000;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::string drawn = terminal.drain();
            if (!drawn.empty())
                last = drawn;
            if (i < 10) {
                EXPECT_EQ(drawn.find("MB/s"), std::string::npos) << drawn;
            }
        }
        // About 2 MB/s, so the rest of 100 MB takes over a minute.
        if (downloading) {
            EXPECT_NE(last.find(" MB/s "), std::string::npos) << last;
            EXPECT_NE(last.find(":"), std::string::npos) << last;
        } else {
            EXPECT_EQ(last.find("MB/s"), std::string::npos) << last;
        }
        meter.finish();
    }
}

} // namespace
} // namespace velmora::tool
