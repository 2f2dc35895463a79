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

} // namespace

Bytes frameOf(std::span<const std::byte> chunk, int level) {
    thread_local Compression context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!context)
        throw std::bad_alloc();
    Bytes frame(ZSTD_compressBound(chunk.size()));
    const std::size_t size = ZSTD_compressCCtx(context.get(), frame.data(), frame.size(),
                                               chunk.data(), chunk.size(), level);
    if (ZSTD_isError(size))
        throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(size));
    frame.resize(size);
    return frame;
}

bool chunkFrom(std::span<const std::byte> frame, std::int64_t length, Bytes& out) {
    thread_local Decompression context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context)
        throw std::bad_alloc();
    out.resize(static_cast<std::size_t>(length));
    // One pass into exactly length bytes: a frame that yields more fails as too small a
    // destination, before any byte is written beyond it.
    const std::size_t size =
        ZSTD_decompressDCtx(context.get(), out.data(), out.size(), frame.data(), frame.size());
    return !ZSTD_isError(size) && size == out.size();
}

} // namespace velmora
