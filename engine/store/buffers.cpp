#include "engine/store/buffers.h"

#include "engine/format/digest.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace velmora {

namespace {

constexpr auto capacity = static_cast<std::size_t>(chunkSize);

} // namespace

Buffers::Buffers() {
    // Room for every buffer held, so that give() never allocates.
    held_.reserve(most);
}

Buffers& Buffers::chunks() {
    static Buffers buffers;
    return buffers;
}

Buffers::Reuse::Reuse(Buffers& buffers) : buffers_(buffers) {
    const std::scoped_lock lock(buffers_.mutex_);
    ++buffers_.reuses_;
}

Buffers::Reuse::~Reuse() {
    std::vector<Held> freed;
    {
        const std::scoped_lock lock(buffers_.mutex_);
        if (--buffers_.reuses_ == 0)
            freed.swap(buffers_.held_);
    }
    // freed goes here, outside the lock.
}

Bytes Buffers::take(std::size_t size) {
    Bytes buffer;
    if (size >= minimum && size <= capacity) {
        {
            const std::scoped_lock lock(mutex_);
            smaller_ = 0;
            if (!held_.empty()) {
                buffer = std::move(held_.back().buffer);
                held_.pop_back();
            }
        }
        if (buffer.capacity() == capacity) {
            buffer.clear();
            return buffer;
        }
        // A new one with a chunk's room, so that it can carry any body after this one.
        buffer.reserve(capacity);
        return buffer;
    }
    buffer.reserve(size);
    release(size);
    return buffer;
}

void Buffers::release(std::size_t size) noexcept {
    const std::scoped_lock lock(mutex_);
    smaller_ += size;
    if (smaller_ < idle)
        return;
    // A run of small files: the chunk buffers held wait for a chunk that may not come for the
    // rest of the run, each with its pages still touched (bench/README.md, "The figures behind the
    // code"). Their pages go back to the system; the room stays theirs, and the next chunk in one
    // touches it again. Only the pages wholly inside the buffer: the library's own words about
    // the block lie before it.
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (Held& held : held_) {
        if (!held.resident)
            continue;
        const auto start = reinterpret_cast<std::uintptr_t>(held.buffer.data());
        const std::uintptr_t begin = (start + page - 1) / page * page;
        const std::uintptr_t end = (start + held.buffer.capacity()) / page * page;
        if (end > begin)
            ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
        held.resident = false;
    }
}

void Buffers::give(Bytes buffer) noexcept {
    if (buffer.capacity() == capacity) {
        const std::scoped_lock lock(mutex_);
        smaller_ = 0;
        if (reuses_ > 0 && held_.size() < most) {
            held_.push_back(Held{std::move(buffer), true});
            return;
        }
    }
    const std::size_t size = buffer.capacity();
    Bytes().swap(buffer);
    // The C library keeps what it is given back in the heap of the thread that allocated it, cut
    // into pieces that the next bodies, of other sizes, fit only in part: over a build of many
    // bodies of many sizes the heap grows with the run. Every so many bytes freed, the pages it
    // holds free go back to the system.
    if (size < trimmed / 64)
        return;
    if (released_.fetch_add(size) + size >= trimmed) {
        released_ = 0;
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
    }
}

std::size_t Buffers::held() {
    const std::scoped_lock lock(mutex_);
    return held_.size();
}

} // namespace velmora
