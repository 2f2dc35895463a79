#pragma once

#include "tools/velmora-publish/build.h"
#include "tools/velmora-publish/deltas.h"

#include "engine/base/bytes.h"
#include "engine/base/pool.h"
#include "engine/format/manifest.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::publish {

class Growth;

// The objects of one build as they go into the channel's objects folder: each chunk read in turn
// and written as it is, and where frames are made, its frame and its deltas made on a few threads
// meanwhile; with the summary and the progress over the whole build. Used by one thread.
class Objects {
  public:
    // channel: the channel's folder; mode: the permissions of each object written; level:
    // of the frames and deltas, 0 for none; bases: the builds deltas are made against. growth,
    // progress and bases must outlive the Objects.
    Objects(std::filesystem::path channel, mode_t mode, int level, const Growth& growth,
            const Progress& progress, const Bases& bases, const Manifest& manifest);
    // Drops the work not begun and waits for what is under way.
    ~Objects() = default;
    Objects(const Objects&) = delete;
    Objects& operator=(const Objects&) = delete;

    // Reads file, the manifest's index-th, from the bundle app, sets its chunks' digests and puts
    // each chunk in place unless its object already holds it; its frames and deltas follow, and
    // are listed in file by finish(). Throws what the reading, the writing and Growth throw.
    void publish(const std::filesystem::path& app, Manifest::File& file, std::size_t index);

    // Waits for every frame and delta, lists them in their files of manifest, the one published
    // (a file none of whose chunks has a frame lists none), and returns the summary. Throws the
    // first error of that work.
    [[nodiscard]] const Summary& finish(Manifest& manifest);

  private:
    // The frame and deltas made of one chunk.
    struct Made {
        std::int64_t frameLength = 0; // 0: none saves enough
        std::vector<Manifest::Delta> deltas;
    };
    // A chunk whose work is under way or done, waiting for its turn to be listed.
    struct Pending {
        Manifest::File* file;
        std::size_t k;
        std::future<Made> made; // none for a chunk listed before, which takes what that one got
    };

    // Writes the object name (relative to the channel), unless it already holds exactly bytes;
    // whether it wrote. Any thread, one for each name.
    bool write(const std::string& name, std::span<const std::byte> bytes) const;
    // The frame of chunk (chunk k of file) when it saves enough, and its deltas.
    [[nodiscard]] Made make(const Manifest::File& file, std::size_t k,
                            std::span<const std::byte> chunk) const;
    // Lists the oldest pending chunk's frame and deltas, and tells its progress.
    void list();

    std::filesystem::path channel_;
    mode_t mode_;
    int level_;
    const Growth& growth_;
    const Progress& progress_;
    const Bases& bases_;
    Summary summary_;
    Bytes buffer_;            // the chunk being read, when no frames are made
    std::int64_t read_ = 0;   // bytes read over all files of the build
    std::int64_t listed_ = 0; // bytes of the chunks whose work is listed
    std::unordered_map<std::string, std::int64_t> frames_; // digest -> frame length, as listed
    std::unordered_set<std::string> begun_;                // digests whose work was begun
    std::deque<Pending> pending_;
    const std::size_t ahead_; // chunks at most under way at once, each holding its bytes
    // Last: it goes first, waiting for the work under way, which uses the members above.
    Pool pool_;
};

} // namespace velmora::publish
