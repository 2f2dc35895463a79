#pragma once

#include "engine/net/body.h"
#include "engine/net/transfers.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// What a FakeTransport answers for name unless told otherwise: "body of NAME".
[[nodiscard]] std::string bodyOf(std::string_view name);

// A transport for the transfer window that answers out of order: each poll() ends the transfer
// started last, with the body answer gives for its name (an exception from answer is the
// transfer's error). The requests whose serial number (0 for the first start) is in failing end
// with an error naming the object instead; with hang, nothing ever ends, and those in held never
// end (unless a line plays). Spooled bodies are
// written into their files, as the real transport does. What the window did is kept in a log the
// test shares.
class FakeTransport final : public Transport {
  public:
    struct Log {
        std::mutex mutex;
        std::vector<std::string> requested; // in the order started
        std::vector<bool> spooled;          // of each start
        std::set<std::size_t> abandoned;    // ids
        std::set<std::size_t> ended;        // ids
        std::size_t mostInFlight = 0;
        int widest = 0; // the most streams a connection was let carry
    };
    using Answer = std::function<Body(const std::string& name)>;

    explicit FakeTransport(std::shared_ptr<Log> log, std::set<std::size_t> failing = {},
                           bool hang = false);

    void start(std::size_t id, const std::string& name, std::int64_t size, SpoolFile spool,
               Reach reach) override;
    void abandon(std::size_t id) override;
    std::vector<Ended> poll(std::chrono::milliseconds wait) override;
    void wake() override;
    std::optional<std::chrono::microseconds> roundTrip() const override { return trip; }
    // With trickle: what the transfer has received at that pace since it started.
    std::int64_t received(std::size_t id) const override;

    void widen(int streams) override;

    // Called on the window's thread, in poll(); by default the bytes of bodyOf(name).
    Answer answer;
    std::optional<std::chrono::microseconds> trip; // what roundTrip() says: nothing measured
    std::set<std::size_t> held;                    // request serial numbers that never end
    // Bytes per second that each transfer under way says it receives (received()), however long
    // it takes to end; 0: it says nothing.
    std::int64_t trickle = 0;

    // A line to play instead of answering at once: each transfer ends a round trip after it
    // started, once the line, one transfer's announced size after another at its rate, has
    // carried its bytes; transfers end in the order they are due.
    struct Line {
        std::chrono::microseconds roundTrip;
        std::int64_t rate; // bytes per second
    };
    std::optional<Line> line;

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        std::size_t id;
        std::string name;
        SpoolFile spool;
        bool fails;
        Clock::time_point due; // with a line
        bool held = false;
        Clock::time_point started = Clock::now();
    };
    // With a line: the pending transfer due first, once it is due, waiting at most wait.
    std::optional<std::size_t> due(std::chrono::milliseconds wait);
    Clock::time_point lineFree_; // with a line: when it has carried what was started
    std::shared_ptr<Log> log_;
    std::set<std::size_t> failing_;
    bool hang_;
    std::vector<Pending> pending_; // under log_->mutex
    std::mutex mutex_;
    std::condition_variable woken_;
    bool woke_ = false;
};

} // namespace velmora::test
