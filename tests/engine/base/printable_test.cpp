/*
 * Feeds a table of byte strings to printable() and compares the results exactly: control
 * characters and bytes that are not valid UTF-8 become visible escapes, and a backslash is
 * doubled.
 */
#include "engine/base/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(Printable, escapesEveryControlCharacterAndNothingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        {"plain", "Contents/Resources/world.pak", "Contents/Resources/world.pak"},
        {"letters of every script and spaces", "Вел мора ☂ 𝄞", "Вел мора ☂ 𝄞"},
        {"a forged progress line", "evil\nverifying 20000235 20000235 Velmora",
         "evil\\nverifying 20000235 20000235 Velmora"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"a terminal's escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {"NUL and the last C0", std::string("a\0b\x1f", 4), "a\\x00b\\x1F"},
        {"DEL", "a\x7f", "a\\x7F"},
        {"C1 as UTF-8: NEL and CSI", "a\xc2\x85z\xc2\x9b", "a\\u0085z\\u009B"},
        {"the first letter past C1", "\xc2\xa0", "\xc2\xa0"},
        {"a lone C1 byte, not UTF-8",
         "a\x9b"
         "2J",
         "a\\x9B2J"},
        {"a broken sequence before a letter", "\xe2\x98z", "\\xE2\\x98z"},
        {"an encoded surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"an overlong line feed", "\xc0\x8a", "\\xC0\\x8A"},
        {"the backslash, so that escapes are never ambiguous", "a\\nb", "a\\\\nb"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.printed, printable(c.text));
    }
}

} // namespace
} // namespace velmora
