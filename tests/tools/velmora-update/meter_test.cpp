#include "tests/support/terminal.h"
#include "tools/velmora-update/meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
            if (downloading) {
                meter.receive(200'000);
                meter.alone(200'000, true);
                meter.fetched(200'000);
            }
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

// The last line drawn of what the terminal received.
std::string lastLine(const std::string& drawn) {
    const std::size_t start = drawn.rfind('\r');
    return start == std::string::npos ? drawn : drawn.substr(start + 1);
}

// Once the download's size is known the line counts the download, and names an update as one,
// with what the window's transfers have received, not only the bodies taken; the lines for
// scripts stay the reports, byte for byte.
TEST(Meter, countsTheDownloadOnceItsSizeIsKnown) {
    {
        const test::Terminal terminal;
        Meter meter(terminal.stream(), true);
        meter.show(Phase::installing, 151'000'000, 305'000'000, "world.pak");
        EXPECT_NE(lastLine(terminal.drain()).find("updating   world.pak"), std::string::npos);
        meter.planned(30'000'000);
        EXPECT_NE(terminal.drain().find("  0.0 / 30.0 MB   0.0%"), std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(110));
        // From the window's thread: twelve megabytes under way, none of them taken.
        std::thread([&meter] { meter.arrived(12'000'000); }).join();
        EXPECT_NE(terminal.drain().find(" 12.0 / 30.0 MB  40.0%"), std::string::npos);
        meter.finish();
    }
    const File file(std::tmpfile(), &std::fclose);
    ASSERT_NE(file, nullptr);
    {
        Meter meter(file.get(), true);
        meter.show(Phase::installing, 151'000'000, 305'000'000, "world.pak");
        meter.planned(30'000'000);
        meter.arrived(12'000'000);
        meter.show(Phase::installing, 159'388'608, 305'000'000, "world.pak");
        meter.finish();
    }
    std::rewind(file.get());
    char lines[512] = {};
    const std::size_t read = std::fread(lines, 1, sizeof lines - 1, file.get());
    EXPECT_EQ(std::string(lines, read), "installing 151000000 305000000 world.pak\n"
                                        "installing 159388608 305000000 world.pak\n");
}

// A name too long for its column is cut in its middle with "…", and every name takes the same
// columns, so the figures stand in one place whatever letters the name has.
TEST(Meter, keepsTheFiguresInPlaceWhateverTheName) {
    std::vector<std::size_t> columns;
    for (const char* name :
         {"Velmora", "a-very-long-resource-file-name.pak", "Ресурси_світу.pak"}) {
        SCOPED_TRACE(name);
        const test::Terminal terminal;
        Meter meter(terminal.stream());
        meter.show(Phase::installing, 2'000'000, 10'000'000, name);
        const std::string line = lastLine(terminal.drain());
        const std::size_t figures = line.find("2.0 / 10.0 MB");
        ASSERT_NE(figures, std::string::npos) << line;
        columns.push_back(cli::Line::columns(line.substr(0, figures)));
        if (std::string_view(name).starts_with("a-very-long")) {
            EXPECT_NE(line.find(" a-very-long…ile-name.pak "), std::string::npos) << line;
        }
        meter.finish();
    }
    EXPECT_EQ(columns[0], columns[1]);
    EXPECT_EQ(columns[0], columns[2]);
}

} // namespace
} // namespace velmora::tool
