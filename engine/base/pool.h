#pragma once

#include "engine/base/guarded.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// Threads for work that can run side by side: how many to use, a pool of them, and look-aheads
// that run jobs ahead of their turn and hand out the results in order.
namespace velmora {

// The cores this process may run on (its CPU affinity, so `taskset -c 0,1` gives 2), at least 1.
[[nodiscard]] std::size_t cores() noexcept;

// How many threads hash chunks: the cores, at most 8. More buys little: the reads then wait for
// the memory bus or the disk, and each thread holds a read buffer.
[[nodiscard]] std::size_t hashThreads() noexcept;

// How many threads may read and hash a slot's finished files while an update still assembles
// the later ones: the cores that the hashing threads leave, at most 8; none on 8 cores or fewer.
// There the work would only take the cores from the assembly's own proofs and transfers (a delta
// on 2 cores was slower with them: bench/install/README.md).
[[nodiscard]] std::size_t earlyThreads() noexcept;

// A few threads that run jobs, oldest first. Jobs capture what they use by value: the pool may
// finish a job after the one who submitted it has stopped waiting.
class Pool {
  public:
    explicit Pool(std::size_t threads);
    // Drops the jobs not yet started (their futures then hold std::future_error) and waits for
    // the ones under way.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Queues job; its result or exception arrives in the future.
    template <typename Job> [[nodiscard]] auto submit(Job job) {
        using Result = decltype(job());
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
        std::future<Result> result = task->get_future();
        post([task] { (*task)(); });
        return result;
    }

  private:
    void post(std::function<void()> job);
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// The results of a sequence of jobs, taken in the sequence's order while up to ahead of them
// run ahead on a pool. generator gives the jobs one at a time, and nothing after the last. Used by
// one thread.
template <typename Result> class Lookahead {
  public:
    using Job = std::function<Result()>;
    using Generator = std::function<std::optional<Job>()>;

    Lookahead(Pool& pool, std::size_t ahead, Generator generator)
        : pool_(pool), ahead_(ahead), generator_(std::move(generator)) {}

    // The next result in order, waiting for it, or nothing after the last. Rethrows what its job
    // threw.
    [[nodiscard]] std::optional<Result> next() {
        fill();
        if (waiting_.empty())
            return std::nullopt;
        std::future<Result> first = std::move(waiting_.front());
        waiting_.pop_front();
        fill();
        return first.get();
    }

  private:
    void fill() {
        while (!ended_ && waiting_.size() < ahead_) {
            std::optional<Job> job = generator_();
            if (!job) {
                ended_ = true;
                return;
            }
            waiting_.push_back(pool_.submit(std::move(*job)));
        }
    }

    Pool& pool_;
    std::size_t ahead_;
    Generator generator_;
    std::deque<std::future<Result>> waiting_;
    bool ended_ = false;
};

// The results of a sequence of jobs, driven through on a pool by a thread of its own as fast as
// the pool goes, not as fast as they are taken, up to ahead of them at once; taken by their
// place in the sequence, from any one thread. generator is called on the driving thread and may
// wait there (for the next job to become possible).
template <typename Result> class BackgroundLookahead {
  public:
    BackgroundLookahead(Pool& pool, std::size_t ahead,
                        typename Lookahead<Result>::Generator generator)
        : lookahead_(pool, ahead, std::move(generator)), thread_([this] { drive(); }) {}

    // Abandons the jobs not yet begun; those under way end first. A generator that waits must be
    // told to end by its owner first.
    ~BackgroundLookahead() {
        {
            const Lock lock(mutex_);
            abandoned_ = true;
        }
        thread_.join();
    }

    BackgroundLookahead(const BackgroundLookahead&) = delete;
    BackgroundLookahead& operator=(const BackgroundLookahead&) = delete;

    // The result of job i, waiting for it; nothing when the sequence ended before it. Rethrows
    // what a job before it threw, which ended the sequence.
    [[nodiscard]] std::optional<Result> at(std::size_t i) {
        Lock lock(mutex_);
        changed_.wait(lock, [&]() VELMORA_REQUIRES(mutex_) { return i < found_.size() || ended_; });
        if (i < found_.size())
            return found_[i];
        if (error_)
            std::rethrow_exception(error_);
        return std::nullopt;
    }

    // Whether every result is known.
    [[nodiscard]] bool complete() {
        const Lock lock(mutex_);
        return ended_;
    }

    // Every result, waiting for the last; rethrows what a job threw.
    [[nodiscard]] const std::vector<Result>& all() {
        Lock lock(mutex_);
        changed_.wait(lock, [&]() VELMORA_REQUIRES(mutex_) { return ended_; });
        if (error_)
            std::rethrow_exception(error_);
        return found_;
    }

  private:
    void drive() {
        for (;;) {
            {
                const Lock lock(mutex_);
                if (abandoned_)
                    return;
            }
            // One initialisation, not an assignment inside the try: with that, GCC 12 at -O2 took
            // the result for present after the job threw, and handed out a result made of nothing
            // where the error belonged (and the sequence went on past it).
            std::exception_ptr error;
            const std::optional<Result> next = [&]() -> std::optional<Result> {
                try {
                    return lookahead_.next();
                } catch (...) {
                    // Transport to the thread that takes the results, which throws it in its
                    // turn.
                    error = std::current_exception();
                    return std::nullopt;
                }
            }();
            {
                const Lock lock(mutex_);
                if (next)
                    found_.push_back(*next);
                else
                    ended_ = true;
                error_ = error;
            }
            changed_.notify_all();
            if (!next)
                return;
        }
    }

    Lookahead<Result> lookahead_; // used by thread_ alone
    Mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Result> found_ VELMORA_GUARDED_BY(mutex_);
    bool ended_ VELMORA_GUARDED_BY(mutex_) = false;
    bool abandoned_ VELMORA_GUARDED_BY(mutex_) = false;
    std::exception_ptr error_ VELMORA_GUARDED_BY(mutex_);
    std::thread thread_;
};

} // namespace velmora
