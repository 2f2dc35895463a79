/*
 * Checks the command line reader shared by the tools: how arguments are split into options, values
 * and positional arguments, and which message a refused line gets. parsed() runs parse() on a
 * small table of options whose callbacks write what they receive into one string, so a row can
 * compare the outcome and its order, or the text of the Usage exception, in a single step. The
 * second test calls wholeNumber() alone, at the ends of its type.
 */
#include "tools/cli/args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli {
namespace {

// What parse() made of arguments against a small tool's table, as one text: each option taken,
// in the order taken, then "|" and the positional arguments; or the Usage message.
std::string parsed(const std::vector<std::string_view>& arguments) {
    // The callbacks below hold references to this string and to quiet, so both are declared before
    // the table and outlive it.
    std::string taken;
    bool quiet = false;
    const std::vector<Option> options = {
        value("--key", [&](std::string_view v) { taken += "key=" + std::string(v) + " "; }),
        flag("--quiet", quiet, "-q"),
        value("--count",
              [&](std::string_view v) {
                  // A number outside 1 to 16 makes wholeNumber() throw from inside the callback.
                  // Its message does not name the option; the rows expect "--count" in front, so
                  // parse() has to add it on the way out.
                  taken += "count=" + std::to_string(wholeNumber(v, 1, 16)) + " ";
              }),
        value(
            "--name", [&](std::string_view v) { taken += "name=" + std::string(v) + " "; }, "-n"),
        values("--host", 3, [&](std::string_view v) { taken += "host=" + std::string(v) + " "; }),
    };
    try {
        const std::vector<std::string_view> positional = parse(arguments, options);
        // A flag only sets its bool and leaves no trace of its position, so it is written after
        // the options with values, wherever it stood on the line.
        if (quiet)
            taken += "quiet ";
        // Parts options from positional arguments, which makes a misplaced one visible: "key=v |
        // a" differs from "| --key v a".
        taken += "|";
        for (const std::string_view argument : positional)
            taken += " " + std::string(argument);
        return taken;
    } catch (const Usage& usage) {
        // What the callbacks wrote before the error is dropped, so a refused line gives the
        // message alone.
        return usage.what();
    }
}

TEST(Args, readsOptionsValuesAndPositionalArguments) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::string_view parsed;
    };
    // "--key=a=b" is split at the first "=", and "--key=" gives an empty value, unlike a missing
    // one, which is refused. A lone "-" is positional; the first "--" ends the options and
    // vanishes, while a second one is kept as an argument. Messages use the long name even for
    // "-n" or "-q", and short flags are not combined, so "-qq" is unknown. "--host" may come 3
    // times and is refused at the fourth.
    const std::vector<Case> cases = {
        {{}, "|"},
        {{"--key", "v"}, "key=v |"},
        {{"--key=v"}, "key=v |"},
        {{"--key="}, "key= |"},
        {{"--key=a=b"}, "key=a=b |"},
        // The argument after an option is its value, whatever it looks like.
        {{"--key", "-q"}, "key=-q |"},
        {{"--key", "--"}, "key=-- |"},
        {{"-n", "x"}, "name=x |"},
        {{"-q"}, "quiet |"},
        {{"--quiet", "a"}, "quiet | a"},
        {{"a", "--key", "v", "b"}, "key=v | a b"},
        {{"-", "a"}, "| - a"},
        {{"--", "--key", "v", "-q", "--"}, "| --key v -q --"},
        {{"--key", "v", "--", "-"}, "key=v | -"},
        {{"--count", "3", "--key", "v"}, "count=3 key=v |"},
        // The one option of a list: each value in its order, up to its most.
        {{"--host", "a", "--key", "v", "--host=b", "--host", "c"}, "host=a key=v host=b host=c |"},
        {{"--host", "a", "--host", "b", "--host", "c", "--host", "d"},
         "--host given more than 3 times"},
        // Refused.
        {{"--key", "v", "--key", "w"}, "--key given twice"},
        {{"--key=v", "--key", "v"}, "--key given twice"},
        {{"--quiet", "--quiet"}, "--quiet given twice"},
        {{"--quiet", "-q"}, "--quiet given twice"},
        {{"-n", "x", "--name=y"}, "--name given twice"},
        {{"--colour"}, "unknown option '--colour'"},
        {{"--colour=red"}, "unknown option '--colour'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-qq"}, "unknown option '-qq'"},
        {{"---key", "v"}, "unknown option '---key'"},
        {{"--", "a", "--colour"}, "| a --colour"},
        {{"--key"}, "--key needs a value"},
        {{"a", "-n"}, "--name needs a value"},
        {{"--quiet=yes"}, "--quiet takes no value"},
        {{"--quiet="}, "--quiet takes no value"},
        // Numbers at and beyond their limits.
        {{"--count", "1"}, "count=1 |"},
        {{"--count=16"}, "count=16 |"},
        {{"--count", "0"}, "--count needs a whole number from 1 to 16, not '0'"},
        {{"--count", "17"}, "--count needs a whole number from 1 to 16, not '17'"},
        {{"--count", "-1"}, "--count needs a whole number from 1 to 16, not '-1'"},
        {{"--count", "8x"}, "--count needs a whole number from 1 to 16, not '8x'"},
        {{"--count", "+8"}, "--count needs a whole number from 1 to 16, not '+8'"},
        {{"--count", " 8"}, "--count needs a whole number from 1 to 16, not ' 8'"},
        {{"--count="}, "--count needs a whole number from 1 to 16, not ''"},
        {{"--count", "99999999999999999999"},
         "--count needs a whole number from 1 to 16, not '99999999999999999999'"},
    };
    for (const Case& c : cases) {
        std::string line;
        // Brackets show where each argument begins and ends, so an empty one or the blank in "[
        // 8]" can be seen in a failure.
        for (const std::string_view argument : c.arguments)
            line += "[" + std::string(argument) + "]";
        SCOPED_TRACE(line);
        EXPECT_EQ(parsed(c.arguments), c.parsed);
    }
}

TEST(Args, readsWholeNumbersOverTheTypesRangeByDefault) {
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(wholeNumber("9223372036854775807"), most);
    EXPECT_EQ(wholeNumber("-9223372036854775808"), least);
    EXPECT_EQ(wholeNumber("0"), 0);
    EXPECT_EQ(wholeNumber("-12"), -12);
    // The first two are one beyond each end of the range and must be refused, not wrapped or
    // clamped. In "1.5", "1e3" and "0x10" a valid number comes first, so reading must reach the
    // end of the text.
    for (const std::string_view text :
         {"9223372036854775808", "-9223372036854775809", "", "-", "1.5", "1e3", "0x10", "two"}) {
        SCOPED_TRACE(text);
        try {
            (void)wholeNumber(text);
            // Records the failure without ending the test, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const Usage& usage) {
            // Without limits given, the message names neither a range nor the text.
            EXPECT_STREQ(usage.what(), "needs a whole number");
        }
    }
}

} // namespace
} // namespace velmora::cli
