#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

// The cores this process may run on (its CPU affinity, so `taskset -c 0,1` gives 2), at least 1.
[[nodiscard]] std::size_t cores() noexcept;

// How many threads hash chunks: the cores, at most 8. More buys little: the reads then wait for
// the memory bus or the disk, and each thread holds a read buffer.
[[nodiscard]] std::size_t hashThreads() noexcept;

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

// The results of a sequence of jobs, taken in the sequence's order while up to window of them
// run ahead on a pool. source gives the jobs one at a time, and nothing after the last. Used by
// one thread.
template <typename Result> class Ahead {
  public:
    using Job = std::function<Result()>;
    using Source = std::function<std::optional<Job>()>;

    Ahead(Pool& pool, std::size_t window, Source source)
        : pool_(pool), window_(window), source_(std::move(source)) {}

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
        while (!ended_ && waiting_.size() < window_) {
            std::optional<Job> job = source_();
            if (!job) {
                ended_ = true;
                return;
            }
            waiting_.push_back(pool_.submit(std::move(*job)));
        }
    }

    Pool& pool_;
    std::size_t window_;
    Source source_;
    std::deque<std::future<Result>> waiting_;
    bool ended_ = false;
};

} // namespace velmora
