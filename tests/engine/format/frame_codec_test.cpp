#include "engine/format/frame_codec.h"

#include "engine/base/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace velmora {
namespace {

// size bytes that zstd cannot shorten alone, the same for the same seed.
Bytes noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (std::byte& b : out)
        b = static_cast<std::byte>(random());
    return out;
}

// A chunk as the next build makes it of reference: a few bytes changed, a few inserted.
Bytes edited(const Bytes& reference) {
    Bytes out = reference;
    for (std::size_t at = 1000; at < out.size(); at += 100'000)
        out[at] ^= std::byte{0x5a};
    out.insert(out.begin() + 5000, 77, std::byte{1});
    out.resize(reference.size());
    return out;
}

TEST(FrameCodec, aDeltaYieldsItsChunkAgainstItsReferenceAlone) {
    const Bytes before = noise(3'000'000, 1);
    const Bytes other = noise(3'000'000, 2);
    // A reference of two chunks of the build before; the chunk resembles the second.
    Bytes reference = noise(2'000'000, 3);
    reference.insert(reference.end(), before.begin(), before.end());
    const Bytes chunk = edited(before);
    const auto length = static_cast<std::int64_t>(chunk.size());

    Bytes wrong = noise(2'000'000, 3);
    wrong.insert(wrong.end(), other.begin(), other.end());

    const Bytes delta = frameOf(chunk, 3, reference);
    const Bytes frame = frameOf(chunk, 3);
    EXPECT_LT(delta.size() * 20, frame.size());

    struct Case {
        const char* name;
        std::span<const std::byte> reference;
        std::int64_t length;
        bool yields; // exactly the chunk
    };
    const Case cases[] = {
        {"its reference", reference, length, true},
        {"no reference", {}, length, false},
        {"its reference's first chunk alone", std::span(reference).first(2'000'000), length, false},
        {"a reference of other bytes", wrong, length, false},
        {"a byte more than its chunk", reference, length + 1, false},
        {"a byte less than its chunk", reference, length - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        const bool decoded = chunkFrom(delta, c.length, out, c.reference);
        EXPECT_EQ(c.yields, decoded && out == chunk);
        EXPECT_LE(out.size(), static_cast<std::size_t>(c.length));
        // The thread's context keeps nothing of the reference: a frame decodes as before.
        Bytes plain;
        EXPECT_TRUE(chunkFrom(frame, length, plain));
        EXPECT_EQ(plain, chunk);
    }
}

} // namespace
} // namespace velmora
