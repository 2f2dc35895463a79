/*
 * Writes one file twice in a fresh folder and checks what remains, then expects a system_error for
 * a missing parent folder and a missing file.
 */
#include "engine/base/posix.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <iterator>
#include <system_error>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(Posix, replaceSwapsContentAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    replaceFile(dir / "record", bytes("first"));
    replaceFile(dir / "record", bytes("second"));
    EXPECT_EQ("second", std::string(text(load(dir / "record"))));
    // Counts the folder's entries: a leftover temporary file would make it 2.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
    EXPECT_THROW(replaceFile(dir / "missing/record", bytes("x")), std::system_error);
    EXPECT_THROW((void)load(dir / "missing"), std::system_error);
}

} // namespace
} // namespace velmora
