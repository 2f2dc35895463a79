#include "engine/store/buffers.h"

#include "engine/format/digest.h"

#include <utility>

namespace velmora {

namespace {

constexpr auto capacity = static_cast<std::size_t>(chunkSize);

} // namespace

Buffers::Buffers() {
    // Room for every buffer kept, so that give() never allocates.
    kept_.reserve(most);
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
    std::vector<Bytes> freed;
    {
        const std::scoped_lock lock(buffers_.mutex_);
        if (--buffers_.reuses_ == 0)
            freed.swap(buffers_.kept_);
    }
    // freed goes here, outside the lock.
}

Bytes Buffers::take(std::size_t size) {
    Bytes buffer;
    if (size >= minimum && size <= capacity) {
        {
            const std::scoped_lock lock(mutex_);
            if (!kept_.empty()) {
                buffer = std::move(kept_.back());
                kept_.pop_back();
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
    return buffer;
}

void Buffers::give(Bytes buffer) noexcept {
    if (buffer.capacity() != capacity)
        return;
    const std::scoped_lock lock(mutex_);
    if (reuses_ > 0 && kept_.size() < most)
        kept_.push_back(std::move(buffer));
    // Otherwise the buffer is freed as the parameter goes, once the lock is released.
}

std::size_t Buffers::kept() {
    const std::scoped_lock lock(mutex_);
    return kept_.size();
}

} // namespace velmora
