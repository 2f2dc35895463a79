#include "engine/format/frame_codec.h"

#include <zstd.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace velmora {

namespace {

using Compression = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;
using Decompression = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

void checked(std::size_t code) {
    if (ZSTD_isError(code))
        throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(code));
}

// The window of a delta: the smallest power of two that holds its reference and its chunk, so
// that every byte of the reference can be matched from anywhere in the chunk.
int windowOf(std::size_t bytes) {
    int log = ZSTD_cParam_getBounds(ZSTD_c_windowLog).lowerBound;
    while ((std::size_t{1} << log) < bytes)
        ++log;
    return log;
}

// Below this level zstd's tables hold too few places to reach back across a reference of a chunk
// or two, and most of a delta's matches are lost (a real patch's chunk: 2.2 MB at level 3 against
// 22 KB with long-distance matching); from it on, long-distance matching only costs a few percent.
constexpr int longMatchesBelow = 12;

} // namespace

Bytes frameOf(std::span<const std::byte> chunk, int level, std::span<const std::byte> reference) {
    thread_local Compression context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!context)
        throw std::bad_alloc();
    Bytes frame(ZSTD_compressBound(chunk.size()));
    std::size_t size = 0;
    if (reference.empty()) {
        size = ZSTD_compressCCtx(context.get(), frame.data(), frame.size(), chunk.data(),
                                 chunk.size(), level);
    } else {
        // The parameters and the prefix hold for this frame alone.
        checked(ZSTD_CCtx_reset(context.get(), ZSTD_reset_session_and_parameters));
        checked(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level));
        checked(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog,
                                       windowOf(reference.size() + chunk.size())));
        if (level < longMatchesBelow)
            checked(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1));
        checked(ZSTD_CCtx_refPrefix(context.get(), reference.data(), reference.size()));
        size =
            ZSTD_compress2(context.get(), frame.data(), frame.size(), chunk.data(), chunk.size());
        (void)ZSTD_CCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
    }
    checked(size);
    frame.resize(size);
    return frame;
}

bool chunkFrom(std::span<const std::byte> frame, std::int64_t length, Bytes& out,
               std::span<const std::byte> reference) {
    thread_local Decompression context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context)
        throw std::bad_alloc();
    out.resize(static_cast<std::size_t>(length));
    // A prefix serves one frame; dropped again below whatever the frame did, so that no later
    // frame of this thread sees the reference's memory.
    if (!reference.empty() &&
        ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), reference.data(), reference.size())))
        return false;
    // One pass into exactly length bytes: a frame that yields more fails as too small a
    // destination, before any byte is written beyond it.
    const std::size_t size =
        ZSTD_decompressDCtx(context.get(), out.data(), out.size(), frame.data(), frame.size());
    if (!reference.empty())
        (void)ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
    return !ZSTD_isError(size) && size == out.size();
}

} // namespace velmora
