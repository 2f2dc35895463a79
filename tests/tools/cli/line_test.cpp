#include "tests/support/terminal.h"
#include "tools/cli/line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace velmora::cli {
namespace {

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// Everything in file from its start.
std::string contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

// A name from a manifest or a bundle is escaped in both forms, so that it can neither end a
// log's line nor send the terminal a command.
TEST(Line, logsLinesOfTheirOwnWithNamesEscaped) {
    const File file(std::tmpfile(), &std::fclose);
    ASSERT_NE(file, nullptr);
    Line line(file.get());
    EXPECT_FALSE(line.terminal());
    line.log("publishing", 5, 10, "Velmora");
    line.log("verifying", 10, 10, "evil\nverifying 10 10 done\x1b[2J\\");
    line.end();
    EXPECT_EQ(contents(file.get()), "publishing 5 10 Velmora\n"
                                    "verifying 10 10 evil\\nverifying 10 10 done\\x1B[2J\\\\\n");
}

// A long name keeps its start and its end with "…" between, in 24 characters, after its escapes;
// a character is never cut in two.
TEST(Line, cutsNamesForTheTerminalAfterEscapingThem) {
    struct Case {
        const char* name;
        const char* shown;
    };
    const Case cases[] = {
        {"Velmora", "Velmora"},
        {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefghijk…opqrstuvwxyz"},
        {"\x1b[2J\x1b[2J\x1b[2J\x1b[2J", "\\x1B[2J\\x1B…1B[2J\\x1B[2J"},
        {"Ресурси_світу_Велмори_том_2.pak", "Ресурси_сві…ри_том_2.pak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Line::shortName(c.name), c.shown);
        EXPECT_LE(Line::columns(Line::shortName(c.name)), 24U);
    }
}

TEST(Line, redrawsOneLineOnATerminalAndEndsItOnce) {
    const test::Terminal terminal;
    Line line(terminal.stream());
    EXPECT_TRUE(line.terminal());
    line.end(); // nothing drawn: nothing to end
    EXPECT_FALSE(line.drawn());
    line.draw("[%s] %3d%%", "##--", 50);
    line.draw("[%s] %3d%%", "####", 100);
    EXPECT_TRUE(line.drawn());
    line.end();
    line.end();
    EXPECT_FALSE(line.drawn());
    // The terminal turns the line feed into its own carriage return and line feed.
    EXPECT_EQ(terminal.drain(), "\r[##--]  50%\033[K\r[####] 100%\033[K\r\n");
}

} // namespace
} // namespace velmora::cli
