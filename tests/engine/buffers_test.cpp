#include "engine/store/buffers.h"

#include "engine/format/digest.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velmora {
namespace {

constexpr auto chunk = static_cast<std::size_t>(chunkSize);

TEST(Buffers, keepsWhatIsGivenBackOnlyWhileAnUpdateRuns) {
    Buffers buffers;
    buffers.give(buffers.take(chunk)); // no update runs: freed
    EXPECT_EQ(buffers.kept(), 0u);

    std::optional<Buffers::Reuse> first(std::in_place, buffers);
    Bytes body = buffers.take(chunk);
    EXPECT_EQ(body.capacity(), chunk);
    body.assign(chunk, std::byte{'x'});
    const std::byte* memory = body.data();
    buffers.give(std::move(body));
    EXPECT_EQ(buffers.kept(), 1u);

    // The next body, even a shorter one, gets the same memory, empty.
    Bytes next = buffers.take(Buffers::minimum);
    EXPECT_EQ(next.data(), memory);
    EXPECT_TRUE(next.empty());
    EXPECT_EQ(next.capacity(), chunk);
    buffers.give(std::move(next));

    {
        // Two runs at once: the buffers stay until the last one ends.
        const Buffers::Reuse second(buffers);
        first.reset();
        EXPECT_EQ(buffers.kept(), 1u);
    }
    EXPECT_EQ(buffers.kept(), 0u);
}

TEST(Buffers, keepsChunkSizedBuffersAndAtMostAFew) {
    Buffers buffers;
    const Buffers::Reuse keep(buffers);
    // Bodies below the minimum come from the library with their own size, and are not kept.
    for (const std::size_t size : {std::size_t{0}, std::size_t{4096}, Buffers::minimum - 1}) {
        SCOPED_TRACE(size);
        Bytes small = buffers.take(size);
        EXPECT_EQ(small.capacity(), size);
        buffers.give(std::move(small));
        EXPECT_EQ(buffers.kept(), 0u);
    }
    Bytes other;
    other.reserve(chunk + 1);
    buffers.give(std::move(other));
    EXPECT_EQ(buffers.kept(), 0u);

    // More given back than are kept at most: the rest are freed.
    std::vector<Bytes> many;
    for (std::size_t i = 0; i < Buffers::most + 2; ++i)
        many.push_back(buffers.take(chunk));
    for (Bytes& buffer : many)
        buffers.give(std::move(buffer));
    EXPECT_EQ(buffers.kept(), Buffers::most);
}

} // namespace
} // namespace velmora
