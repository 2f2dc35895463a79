/*
 * Sizes and runs a fixed set of threads that take jobs from one mutex-guarded queue, oldest first;
 * destruction drops the jobs still queued but waits for those already running.
 */
#include "engine/base/pool.h"

#include <sched.h>

#include <algorithm>

namespace velmora {

std::size_t cores() noexcept {
    // Counts the CPUs this thread may run on, not those of the machine.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

std::size_t hashThreads() noexcept {
    return std::min<std::size_t>(cores(), 8);
}

std::size_t earlyThreads() noexcept {
    // What hashing leaves over: 12 cores give 4, 8 or fewer give 0.
    return std::min<std::size_t>(cores() - hashThreads(), 8);
}

Pool::Pool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] { work(); });
}

Pool::~Pool() {
    std::deque<std::function<void()>> dropped;
    {
        const std::scoped_lock lock(mutex_);
        // Set under the mutex, so a worker about to wait cannot miss the wake-up.
        closing_ = true;
        dropped.swap(jobs_);
    }
    ready_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    // dropped goes here, outside the lock: each task's future learns it was abandoned.
}

void Pool::post(std::function<void()> job) {
    {
        const std::scoped_lock lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void Pool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            // Checked before the queue, so closing wins over waiting jobs.
            if (closing_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // A packaged task keeps its job's exception for the future; nothing escapes here.
        job();
    }
}

} // namespace velmora
