#pragma once

#include "engine/base/bytes.h"
#include "engine/base/descriptor.h"
#include "engine/base/guarded.h"
#include "engine/store/folder.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// The last stage of an update: the thread that writes and copies chunks into the slot's files,
// and the flushes of the finished slot.
namespace velmora {

// The flushes of an assembled slot, under way on threads of their own while the caller goes on
// (the validation reads the same files meanwhile): every file given, several at once, then every
// folder, then root. Files and folders are relative to folder ("" for folder itself), and each is
// opened again beneath it, never through a link (folder.h). wait() must return before "active" may
// name the slot. A stop ends the flushes not yet begun; the slot is then not durable, and wait()
// throws Cancelled. root: the data folder, which holds the slot's own entry, and the folder a full
// volume's refusal names.
class Flushes {
  public:
    Flushes(Folder folder, std::vector<std::string> files, std::vector<std::string> folders,
            std::filesystem::path root, std::stop_token stop);
    // Unless wait() was called: lets the flushes under way end, begins no others and drops
    // their error (the slot is not going to be named then).
    ~Flushes();
    Flushes(const Flushes&) = delete;
    Flushes& operator=(const Flushes&) = delete;

    // Waits until every file and folder is on the disk; throws the first error
    // (std::system_error naming the item, NoSpace naming root for a full volume) or Cancelled.
    void wait();

  private:
    void flush(std::vector<std::string> files, std::vector<std::string> folders,
               const std::filesystem::path& root);

    // Throws Cancelled when the run was stopped or the flushes were abandoned.
    void checkpoint() const;

    const Folder folder_;
    std::stop_token stop_;
    std::atomic<bool> abandoned_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// A file of the slot being assembled, open for writing.
struct Target {
    Descriptor out;
    std::filesystem::path path; // what errors name
    std::string name;           // relative to the folder of its flush (see Flushes)
    std::size_t file = 0;       // its place in the manifest
};

// The last stage of an update: puts proved chunks into the files of the slot being assembled, on
// a thread of its own, so that while one chunk is written the next is already arriving, and
// lists every finished file for its flush at the end. Jobs are done in the order given. The chunk
// bodies that wait here, and the bytes of the copies queued, are bounded by the budget (in bytes):
// a caller that would pass it waits, so memory and the work left at a stop stay bounded whatever
// the disk's speed.
//
// A job's error (std::system_error naming the file; NoSpace naming root for a full volume) stops
// every later job and is thrown by the next call. Used by one thread.
class Writer {
  public:
    // root: the folder a full volume's refusal names (the data folder the targets are in).
    // finished, when given, is called on the writing thread with each target closed, once it is
    // cut to size and its mode set.
    Writer(std::int64_t budget, std::filesystem::path root,
           std::function<void(const Target& target)> finished = {});
    // Does the jobs still queued, unless one failed (an error then is dropped), and ends the
    // threads: whatever was reported as handled before a stop is on its way to the disk.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Writes a chunk whose digest has been proved at offset, and starts its write-back.
    void write(std::shared_ptr<const Target> target, std::int64_t offset, Bytes chunk);
    // Waits until a body of length bytes would be taken without waiting (see write()), so that
    // the caller receives it only when it can go on at once; throws a job's error.
    void room(std::int64_t length);
    // Copies length bytes at offset at of source, a range already proved by its digest (or one
    // that a job given before puts in place), to offset of target (see copyRange()).
    void copy(std::shared_ptr<const Target> target, std::shared_ptr<const Descriptor> source,
              std::int64_t at, std::int64_t offset, std::int64_t length);
    // Cuts target to size and sets its permissions (0755 when executable, else 0644); target's
    // descriptor is released, and the file listed by finish() for its flush.
    void close(std::shared_ptr<const Target> target, std::int64_t size, bool executable);
    // Waits until every job given is done and returns the names of the files closed, for their
    // flush (see Flushes); throws the first error.
    [[nodiscard]] std::vector<std::string> finish();
    // Waits until every job given is done; throws the first error.
    void drain();
    // The bytes of the chunk bodies and copies given and not yet done, the one under way counted
    // whole: what the volume does not show yet of what the run has put in place.
    [[nodiscard]] std::int64_t pending();

  private:
    enum class Kind { write, copy, close };
    struct Job {
        Kind kind;
        std::shared_ptr<const Target> target;
        std::shared_ptr<const Descriptor> source;
        std::int64_t at = 0; // in source
        std::int64_t offset = 0;
        std::int64_t length = 0; // also the size for close
        bool executable = false;
        Bytes chunk;
    };

    static std::int64_t weight(const Job& job);
    void push(Job job);
    void work();
    void run(Job& job);
    // Waits, with lock held on mutex_, until weight more bytes fit the budget; throws a job's
    // error.
    void wait(Lock& lock, std::int64_t weight) VELMORA_REQUIRES(mutex_);
    void rethrow() VELMORA_REQUIRES(mutex_);

    const std::int64_t budget_;
    const std::filesystem::path root_;
    const std::function<void(const Target&)> finished_;
    Mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Job> jobs_ VELMORA_GUARDED_BY(mutex_);
    std::int64_t held_ VELMORA_GUARDED_BY(mutex_) = 0; // bytes of bodies queued or being written
    bool busy_ VELMORA_GUARDED_BY(mutex_) = false;
    bool closing_ VELMORA_GUARDED_BY(mutex_) = false;
    std::exception_ptr error_ VELMORA_GUARDED_BY(mutex_);

    // The files closed, flushed at the end on a few threads (Flushes). Not one by one as they
    // close: on ext4 each flush commits the journal, and a commit holds up the creation of the
    // next files; at the end many flushes at once share a commit, and early write-back has
    // already sent the bytes.
    // Kept as plain text, used by the writing thread only: a path object also holds the list of
    // its components, which for thousands of small files costs several times the names.
    std::vector<std::string> closed_;
    std::thread thread_;
};

} // namespace velmora
