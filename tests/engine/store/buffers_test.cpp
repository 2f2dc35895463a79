#include "engine/store/buffers.h"

#include "engine/format/digest.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {
namespace {

constexpr auto chunk = static_cast<std::size_t>(chunkSize);

// The pages wholly inside a buffer's room that the system holds in memory now.
std::size_t resident(const Bytes& buffer) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t begin = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + buffer.capacity()) / page * page;
    std::vector<unsigned char> pages((end - begin) / page);
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()), 0);
    std::size_t count = 0;
    for (const unsigned char p : pages)
        count += p & 1U;
    return count;
}

TEST(Buffers, holdsWhatIsGivenBackOnlyWhileAnUpdateRuns) {
    Buffers buffers;
    buffers.give(buffers.take(chunk)); // no update runs: freed
    EXPECT_EQ(buffers.held(), 0u);

    std::optional<Buffers::Reuse> first(std::in_place, buffers);
    Bytes body = buffers.take(chunk);
    EXPECT_EQ(body.capacity(), chunk);
    body.assign(chunk, std::byte{'x'});
    const std::byte* memory = body.data();
    buffers.give(std::move(body));
    EXPECT_EQ(buffers.held(), 1u);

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
        EXPECT_EQ(buffers.held(), 1u);
    }
    EXPECT_EQ(buffers.held(), 0u);
}

TEST(Buffers, holdsChunkSizedBuffersAndAtMostAFew) {
    Buffers buffers;
    const Buffers::Reuse reuse(buffers);
    // Bodies below the minimum come from the library with their own size, and are not held.
    for (const std::size_t size : {std::size_t{0}, std::size_t{4096}, Buffers::minimum - 1}) {
        SCOPED_TRACE(size);
        Bytes small = buffers.take(size);
        EXPECT_EQ(small.capacity(), size);
        buffers.give(std::move(small));
        EXPECT_EQ(buffers.held(), 0u);
    }
    Bytes other;
    other.reserve(chunk + 1);
    buffers.give(std::move(other));
    EXPECT_EQ(buffers.held(), 0u);

    // More given back than are held at most: the rest are freed.
    std::vector<Bytes> many;
    for (std::size_t i = 0; i < Buffers::most + 2; ++i)
        many.push_back(buffers.take(chunk));
    for (Bytes& buffer : many)
        buffers.give(std::move(buffer));
    EXPECT_EQ(buffers.held(), Buffers::most);
}

TEST(Buffers, aHeldBufferGivesItsPagesBackOnlyAfterARunOfSmallerBodies) {
    Buffers buffers;
    const Buffers::Reuse reuse(buffers);
    const auto touched = [&] {
        Bytes body = buffers.take(chunk);
        body.assign(chunk, std::byte{'x'});
        const std::size_t pages = resident(body);
        buffers.give(std::move(body));
        return pages;
    };
    const auto smaller = [&](std::size_t bytes) {
        for (std::size_t taken = 0; taken < bytes; taken += 65536)
            buffers.give(buffers.take(65536));
    };
    const std::size_t whole = touched();
    ASSERT_GT(whole, 0u);

    // Fewer smaller bytes than idle, twice over with a chunk between: the chunk buffer stays
    // as it was, ready for the next chunk.
    smaller(Buffers::idle / 2);
    ASSERT_EQ(touched(), whole);
    smaller(Buffers::idle / 2 + Buffers::idle / 4);
    Bytes held = buffers.take(chunk);
    EXPECT_EQ(resident(held), whole);
    buffers.give(std::move(held));

    // A run of small bodies: its pages go back, and the same room carries the next chunk whole.
    smaller(Buffers::idle + 65536);
    held = buffers.take(chunk);
    EXPECT_EQ(resident(held), 0u);
    held.assign(chunk, std::byte{'y'});
    EXPECT_EQ(resident(held), whole);
    EXPECT_EQ(held[chunk / 2], std::byte{'y'});
}

} // namespace
} // namespace velmora
