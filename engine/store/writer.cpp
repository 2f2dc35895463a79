#include "engine/store/writer.h"

#include "engine/base/copy.h"
#include "engine/base/pool.h"
#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/nospace.h"
#include "engine/store/buffers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace velmora {

namespace {

// Enough flushes at once that a journal commit carries many files; each waits on the disk, not
// on a core.
constexpr std::size_t flushThreads = 16;
constexpr std::size_t flushWindow = 64; // files open for their flush at once, at most

} // namespace

Writer::Writer(std::int64_t budget, std::filesystem::path root,
               std::function<void(const Target&)> finished)
    : budget_(budget), root_(std::move(root)), finished_(std::move(finished)),
      thread_([this] { work(); }) {}

Writer::~Writer() {
    {
        const Lock lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Writer::write(std::shared_ptr<const Target> target, std::int64_t offset, Bytes chunk) {
    const auto length = static_cast<std::int64_t>(chunk.size());
    push(Job{Kind::write, std::move(target), nullptr, 0, offset, length, false, std::move(chunk)});
}

void Writer::copy(std::shared_ptr<const Target> target, std::shared_ptr<const Descriptor> source,
                  std::int64_t at, std::int64_t offset, std::int64_t length) {
    push(Job{Kind::copy, std::move(target), std::move(source), at, offset, length, false, {}});
}

void Writer::close(std::shared_ptr<const Target> target, std::int64_t size, bool executable) {
    push(Job{Kind::close, std::move(target), nullptr, 0, 0, size, executable, {}});
}

void Writer::rethrow() {
    if (error_)
        std::rethrow_exception(error_);
}

// What a job counts against the budget: the body it holds, or for a copy the bytes it will move,
// so that a stop never waits for more than the budget's worth of work already reported.
std::int64_t Writer::weight(const Job& job) {
    return job.kind == Kind::copy ? job.length : static_cast<std::int64_t>(job.chunk.size());
}

void Writer::wait(Lock& lock, std::int64_t weight) {
    // A body larger than the whole budget still goes in alone.
    changed_.wait(lock, [&]() VELMORA_REQUIRES(mutex_) {
        return error_ || held_ == 0 || held_ + weight <= budget_;
    });
    rethrow();
}

void Writer::room(std::int64_t length) {
    Lock lock(mutex_);
    wait(lock, length);
}

void Writer::push(Job job) {
    const std::int64_t weight = Writer::weight(job);
    Lock lock(mutex_);
    wait(lock, weight);
    held_ += weight;
    jobs_.push_back(std::move(job));
    changed_.notify_all();
}

void Writer::drain() {
    Lock lock(mutex_);
    changed_.wait(lock,
                  [&]() VELMORA_REQUIRES(mutex_) { return error_ || (jobs_.empty() && !busy_); });
    rethrow();
}

std::vector<std::string> Writer::finish() {
    drain();
    // The writing thread is idle and waits for a job: the list is the caller's now.
    return std::move(closed_);
}

std::int64_t Writer::pending() {
    const Lock lock(mutex_);
    return held_;
}

void Writer::work() {
    Lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&]() VELMORA_REQUIRES(mutex_) { return closing_ || !jobs_.empty(); });
        if (jobs_.empty() || error_) {
            if (closing_)
                break;
            if (error_)
                jobs_.clear();
            changed_.notify_all();
            continue;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        lock.unlock();
        std::exception_ptr error;
        try {
            spaceChecked(root_, [&] { run(job); });
        } catch (...) {
            // Transport to the thread that hands out the jobs, which throws it.
            error = std::current_exception();
        }
        const std::int64_t weight = Writer::weight(job);
        // The body's memory goes to the next body a transfer receives.
        Buffers::chunks().give(std::move(job.chunk));
        job = {};
        lock.lock();
        busy_ = false;
        held_ -= weight;
        if (error && !error_)
            error_ = std::move(error);
        changed_.notify_all();
    }
}

void Writer::run(Job& job) {
    const int out = job.target->out.get();
    const std::filesystem::path& path = job.target->path;
    switch (job.kind) {
    case Kind::write: {
        writeAllAt(out, job.chunk, job.offset, path);
        // Early write-back, so the flush at the end of the file has little left to do.
        if (::sync_file_range(out, job.offset, job.length, SYNC_FILE_RANGE_WRITE) != 0)
            throwErrno(path);
        return;
    }
    case Kind::copy:
        (void)copyRange(job.source->get(), job.at, out, job.offset, job.length, path);
        if (::sync_file_range(out, job.offset, job.length, SYNC_FILE_RANGE_WRITE) != 0)
            throwErrno(path);
        return;
    case Kind::close: {
        // Each call is a transaction of the file system even when it changes nothing (on XFS a
        // good part of a delta's assembly): made only when the size or the mode differ.
        struct stat info {};
        if (::fstat(out, &info) != 0)
            throwErrno(path);
        if (info.st_size != job.length && ::ftruncate(out, static_cast<off_t>(job.length)) != 0)
            throwErrno(path);
        const mode_t mode = job.executable ? 0755 : 0644;
        if ((info.st_mode & 07777) != mode && ::fchmod(out, mode) != 0)
            throwErrno(path);
        closed_.push_back(job.target->name);
        if (finished_)
            finished_(*job.target);
        return;
    }
    }
}

Flushes::Flushes(Folder folder, std::vector<std::string> files, std::vector<std::string> folders,
                 std::filesystem::path root, std::stop_token stop)
    : folder_(std::move(folder)), stop_(std::move(stop)),
      thread_([this, files = std::move(files), folders = std::move(folders),
               root = std::move(root)]() mutable {
          try {
              spaceChecked(root, [&] { flush(std::move(files), std::move(folders), root); });
          } catch (...) {
              // Transport to the thread that waits, which throws it.
              error_ = std::current_exception();
          }
      }) {}

Flushes::~Flushes() {
    abandoned_ = true;
    if (thread_.joinable())
        thread_.join();
}

void Flushes::checkpoint() const {
    if (abandoned_)
        throw Cancelled();
    velmora::checkpoint(stop_);
}

void Flushes::wait() {
    if (thread_.joinable())
        thread_.join();
    if (error_)
        std::rethrow_exception(error_);
}

void Flushes::flush(std::vector<std::string> files, std::vector<std::string> folders,
                    const std::filesystem::path& root) {
    {
        Pool flushers(flushThreads);
        std::deque<std::future<void>> flushes;
        const auto wait = [&] {
            std::future<void> first = std::move(flushes.front());
            flushes.pop_front();
            first.get();
        };
        for (const std::string& name : files) {
            checkpoint();
            if (flushes.size() >= flushWindow)
                wait();
            // Flushed before the record can name this slot: a power cut must not lose a file that
            // "active" says is whole. fsync through any descriptor of the file flushes all of it;
            // the file is opened again by its name beneath the slot's folder, never through a
            // link.
            flushes.push_back(flushers.submit([this, name] {
                const Descriptor file = folder_.file(name, O_RDONLY);
                if (::fsync(file.get()) != 0)
                    throwErrno(folder_.path() / name);
            }));
        }
        while (!flushes.empty())
            wait();
    }
    // The folders after their files: the entries they hold, then the slot's own in root.
    for (const std::string& name : folders) {
        checkpoint();
        folder_.folder(name).flush();
    }
    checkpoint();
    flushFolder(root);
}

} // namespace velmora
