/*
 * Checks that read returns bytes only when the whole range exists and its digest matches exactly,
 * and gives an empty result otherwise. A single file of one chunk and a short tail serves all the
 * cases.
 */
#include "engine/store/proofs.h"

#include "engine/base/bytes.h"
#include "engine/format/digest.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(Store, readGivesOnlyCompleteMatchingRanges) {
    test::TempDir dir;
    // Five bytes follow the full chunk, so the valid ranges are chunkSize bytes from 0 and 5 bytes
    // from chunkSize.
    const std::string content = test::pattern(chunkSize + 5);
    test::write(dir / "file", content);
    const std::string first = digest(bytes(content.substr(0, chunkSize)));
    const std::string tail = digest(bytes(content.substr(chunkSize)));
    // The digest of the tail plus one zero byte: a read of 6 bytes that got 5 and left a zero in
    // its buffer would match it, so only a check of the length refuses that case.
    const std::string longerTail = digest(bytes(content.substr(chunkSize) + '\0'));

    ASSERT_TRUE(read(dir / "file", 0, chunkSize, first));
    EXPECT_EQ(bytes(content.substr(0, chunkSize)).size(),
              read(dir / "file", 0, chunkSize, first)->size());
    const std::optional<Bytes> last = read(dir / "file", chunkSize, 5, tail);
    ASSERT_TRUE(last);
    EXPECT_EQ(content.substr(chunkSize), std::string(text(*last)));

    fs::create_symlink(dir / "file", dir / "link");
    struct Case {
        const char* name;
        fs::path path;
        std::int64_t offset, count;
        std::string expected;
    };
    // The same digest value in other letters; the comparison is by exact text.
    std::string upper = first;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    const Case refused[] = {
        {"one byte past the end", dir / "file", chunkSize, 6, longerTail},
        {"uppercase digest", dir / "file", 0, chunkSize, upper},
        {"another digest", dir / "file", 0, chunkSize, tail},
        {"link to the same file", dir / "link", 0, chunkSize, first},
        {"missing", dir / "missing", 0, 1, tail},
        {"folder", dir.path(), 0, 1, tail},
        {"offset past the end", dir / "file", 2 * chunkSize, 1, tail},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read(c.path, c.offset, c.count, c.expected));
    }
}

} // namespace
} // namespace velmora
