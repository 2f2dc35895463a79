#include "writer.h"

#include "copy.h"
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace velmora {

namespace {

constexpr std::size_t flushThreads = 4;
constexpr std::size_t flushWindow = 64; // files flushing at once, at most

} // namespace

Writer::Writer(std::int64_t budget)
    : budget_(budget), flushers_(flushThreads), thread_([this] { work(); }) {}

Writer::~Writer() {
    {
        const std::scoped_lock lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    // flushers_ waits for the flushes under way when it goes.
}

void Writer::write(std::shared_ptr<const Target> target, std::int64_t offset, Bytes chunk) {
    Job job{
        Kind::write, std::move(target), nullptr, offset, static_cast<std::int64_t>(chunk.size()),
        false,       std::move(chunk)};
    push(std::move(job));
}

void Writer::copy(std::shared_ptr<const Target> target, std::shared_ptr<const Descriptor> source,
                  std::int64_t offset, std::int64_t length) {
    push(Job{Kind::copy, std::move(target), std::move(source), offset, length, false, {}});
}

void Writer::close(std::shared_ptr<const Target> target, std::int64_t size, bool executable) {
    push(Job{Kind::close, std::move(target), nullptr, 0, size, executable, {}});
}

void Writer::rethrow() {
    if (error_)
        std::rethrow_exception(error_);
}

void Writer::push(Job job) {
    const auto weight = static_cast<std::int64_t>(job.chunk.size());
    std::unique_lock lock(mutex_);
    // A body larger than the whole budget still goes in alone.
    changed_.wait(lock, [&] { return error_ || held_ == 0 || held_ + weight <= budget_; });
    rethrow();
    held_ += weight;
    jobs_.push_back(std::move(job));
    changed_.notify_all();
}

void Writer::finish() {
    std::unique_lock lock(mutex_);
    jobs_.push_back(Job{Kind::close, nullptr, nullptr, 0, 0, false, {}}); // the end marker
    changed_.notify_all();
    changed_.wait(lock, [&] { return error_ || (jobs_.empty() && !busy_); });
    rethrow();
}

void Writer::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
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
            run(job);
        } catch (...) {
            // Transport to the thread that hands out the jobs, which throws it.
            error = std::current_exception();
        }
        const auto weight = static_cast<std::int64_t>(job.chunk.size());
        job = {};
        lock.lock();
        busy_ = false;
        held_ -= weight;
        if (error && !error_)
            error_ = error;
        changed_.notify_all();
    }
    lock.unlock();
    // The flushes still under way end before the threads go; their errors no longer matter.
    for (std::future<void>& flush : flushes_)
        flush.wait();
}

void Writer::run(Job& job) {
    if (!job.target) {
        // The end marker: every file handed over is flushed before finish() returns.
        while (!flushes_.empty()) {
            std::future<void> first = std::move(flushes_.front());
            flushes_.pop_front();
            first.get();
        }
        return;
    }
    const int out = job.target->out.get();
    const std::filesystem::path& path = job.target->path;
    switch (job.kind) {
    case Kind::write: {
        std::size_t put = 0;
        while (put < job.chunk.size()) {
            const ssize_t n = ::pwrite(out, job.chunk.data() + put, job.chunk.size() - put,
                                       static_cast<off_t>(job.offset) + static_cast<off_t>(put));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail(path);
            put += static_cast<std::size_t>(n);
        }
        // Early write-back, so the flush at the end of the file has little left to do.
        if (::sync_file_range(out, job.offset, job.length, SYNC_FILE_RANGE_WRITE) != 0)
            fail(path);
        return;
    }
    case Kind::copy:
        (void)velmora::copy(job.source->get(), out, job.offset, job.length, path);
        if (::sync_file_range(out, job.offset, job.length, SYNC_FILE_RANGE_WRITE) != 0)
            fail(path);
        return;
    case Kind::close:
        if (::ftruncate(out, static_cast<off_t>(job.length)) != 0)
            fail(path);
        if (::fchmod(out, job.executable ? 0755 : 0644) != 0)
            fail(path);
        flush(std::move(job.target));
        return;
    }
}

void Writer::flush(std::shared_ptr<const Target> target) {
    if (flushes_.size() >= flushWindow) {
        std::future<void> first = std::move(flushes_.front());
        flushes_.pop_front();
        first.get();
    }
    // Flushed before the record can name this slot: a power cut must not lose a file that
    // "active" says is whole.
    flushes_.push_back(flushers_.submit([target = std::move(target)] {
        if (::fsync(target->out.get()) != 0)
            fail(target->path);
    }));
}

} // namespace velmora
