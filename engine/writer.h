#pragma once

#include "bytes.h"
#include "descriptor.h"
#include "pool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora {

// A file of the slot being assembled, open for writing.
struct Target {
    Descriptor out;
    std::filesystem::path path;
};

// The last stage of an update: puts proved chunks into the files of the slot being assembled and
// flushes each finished file, on threads of its own, so that while one chunk is written and
// flushed the next is already arriving. Jobs are done in the order given. The chunk bodies that
// wait here are bounded by the budget (in bytes): a caller that would pass it waits, so memory
// stays bounded whatever the disk's speed.
//
// A job's error (std::system_error naming the file) stops every later job and is thrown by the
// next call. Used by one thread.
class Writer {
  public:
    explicit Writer(std::int64_t budget);
    // Does the jobs still queued, unless one failed (an error then is dropped), and ends the
    // threads: whatever was reported as handled before a stop is on its way to the disk.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Writes a chunk whose digest has been proved at offset, and starts its write-back.
    void write(std::shared_ptr<const Target> target, std::int64_t offset, Bytes chunk);
    // Copies length bytes at offset of source, a range already proved by its digest, to the
    // same offset of target (see copy()).
    void copy(std::shared_ptr<const Target> target, std::shared_ptr<const Descriptor> source,
              std::int64_t offset, std::int64_t length);
    // Cuts target to size, sets its permissions (0755 when executable, else 0644) and flushes
    // it to the disk.
    void close(std::shared_ptr<const Target> target, std::int64_t size, bool executable);
    // Waits until every job given is done and every file flushed; throws the first error.
    void finish();

  private:
    enum class Kind { write, copy, close };
    struct Job {
        Kind kind;
        std::shared_ptr<const Target> target;
        std::shared_ptr<const Descriptor> source;
        std::int64_t offset = 0;
        std::int64_t length = 0; // also the size for close
        bool executable = false;
        Bytes chunk;
    };

    void push(Job job);
    void work();
    void run(Job& job);
    void flush(std::shared_ptr<const Target> target);
    void rethrow(); // under mutex_

    const std::int64_t budget_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::int64_t held_ = 0; // bytes of chunk bodies queued or being written
    bool busy_ = false;
    bool closing_ = false;
    std::exception_ptr error_;

    // Flushes run on a few threads: on ext4 several at once share one journal commit, so a build
    // of many small files does not pay one commit per file. A bounded number waits, so that the
    // open descriptors stay few.
    Pool flushers_;
    std::deque<std::future<void>> flushes_; // used by the writing thread only
    std::thread thread_;
};

} // namespace velmora
