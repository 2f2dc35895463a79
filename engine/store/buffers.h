#pragma once

#include "engine/base/bytes.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace velmora {

// The memory of the chunk bodies, reused. A body is received on the transfers' thread, handed to
// the assembly and freed by the writer once it is on the disk; left to the C library, each such
// free puts 8 MiB into the heap of the thread that allocated it, where it stays touched and is
// handed back to the system when the library sees fit, so the same install peaked at very
// different heights from run to run (bench/install/README.md). Here a buffer the writer is done
// with is held while an update runs and given to
// the next body, so that the bodies' memory is the buffers alive at once (bounded by the
// window's memory and the writer's budget) and nothing else.
//
// Buffers of chunkSize capacity only: smaller bodies (a build of many small files) and the
// manifest come from the library as any allocation. Any thread.
class Buffers {
  public:
    Buffers();

    // The process's set, which every transfer, the spool and the writer share.
    [[nodiscard]] static Buffers& chunks();

    // While one is alive, the buffers given back are held for the next bodies; once the last one
    // ends, those held are freed. An update holds one for its whole run.
    class Reuse {
      public:
        explicit Reuse(Buffers& buffers);
        ~Reuse();
        Reuse(const Reuse&) = delete;
        Reuse& operator=(const Reuse&) = delete;

      private:
        Buffers& buffers_;
    };

    // An empty buffer with room for size bytes: a held one when size is at least minimum (and
    // at most chunkSize), else a new one. Once `idle` bytes of smaller bodies have been taken
    // with no chunk buffer taken or given, the pages of those held go back to the system (their
    // room stays theirs). Throws std::bad_alloc.
    [[nodiscard]] Bytes take(std::size_t size);
    // Hands buffer back: held when it has a chunk's capacity, an update runs and fewer than
    // most are held; freed otherwise, and after every `trimmed` bytes of bodies of at least
    // 512 KiB freed, the C library hands the free pages of its heaps back to the system
    // (malloc_trim): bodies of many sizes freed in another order than they came would otherwise
    // leave the heaps growing with the run.
    void give(Bytes buffer) noexcept;

    // Bodies smaller than this come from the library (4 MiB), so that a buffer held has at
    // most twice the room of the body it carries: the window counts a body by its length, and a
    // chunk's room under a frame or a small file's body would hold many times that once its pages
    // have all been touched.
    static constexpr std::size_t minimum = 4'194'304;
    // Buffers held at most: more than an update has alive at once (the window's 8 MiB and the one
    // let in beyond it, the one the assembly hands over, the writer's), so that one given back is
    // always held, yet a bound if a window with more memory ever ran.
    static constexpr std::size_t most = 6;

    // Bytes of smaller bodies taken, with no chunk buffer taken or given, after which the pages
    // of the buffers held go back to the system (16 MiB: two chunks).
    static constexpr std::size_t idle = 16 * 1024 * 1024;

    // Buffers held now, for the tests.
    [[nodiscard]] std::size_t held();

  private:
    static constexpr std::size_t trimmed = 32 * 1024 * 1024; // 32 MiB
    struct Held {
        Bytes buffer;
        bool resident = true; // its pages still touched
    };
    // Counts size bytes of a smaller body taken; once they reach idle, the held buffers' pages
    // go back to the system.
    void release(std::size_t size) noexcept;

    std::atomic<std::size_t> released_ = 0; // bytes of bodies freed since the last trim
    std::mutex mutex_;
    std::vector<Held> held_;
    std::size_t smaller_ = 0; // bytes of smaller bodies taken since a chunk buffer went or came
    int reuses_ = 0;          // Reuse objects alive
};

} // namespace velmora
