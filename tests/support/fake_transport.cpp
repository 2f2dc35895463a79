/*
 * Plays the network for the transfer window. start() queues a transfer, poll() takes at most one
 * from the queue and turns it into a body or an error, and abandon() drops one without ending it.
 * Two locks are in use and no function here holds both: the log's mutex guards the queue and the
 * log, and mutex_ guards the flag with which wake() cuts a wait short. With a line the transfer
 * due first ends next; without one it is the last started that is not held.
 */
#include "tests/support/fake_transport.h"

#include "engine/base/bytes.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace velmora::test {

std::string bodyOf(std::string_view name) {
    return "body of " + std::string(name);
}

FakeTransport::FakeTransport(std::shared_ptr<Log> log, std::set<std::size_t> failing, bool hang)
    : answer([](const std::string& name) {
          const std::string body = bodyOf(name);
          return Body(Bytes(bytes(body).begin(), bytes(body).end()));
      }),
      log_(std::move(log)), failing_(std::move(failing)), hang_(hang) {}

void FakeTransport::start(std::size_t id, const std::string& name, std::int64_t size,
                          SpoolFile spool, Reach /*reach*/) {
    const std::scoped_lock lock(log_->mutex);
    Clock::time_point due;
    if (line) {
        const Clock::time_point now = Clock::now();
        // The transfer queues behind what the line still carries, or starts now when the line is
        // idle. At 1,000,000 bytes per second, two transfers of 500,000 bytes started together are
        // carried after 0.5 s and 1 s, and a shorter round trip changes neither due time. A rate
        // of 0 counts as 1, since it is a divisor.
        lineFree_ =
            std::max(lineFree_, now) +
            std::chrono::microseconds(size * 1'000'000 / std::max<std::int64_t>(line->rate, 1));
        due = std::max(now + line->roundTrip, lineFree_);
    }
    // The size of requested is this request's serial number only until its name is added below, so
    // the queue entry has to be made first.
    pending_.push_back({id, name, std::move(spool), failing_.contains(log_->requested.size()), due,
                        held.contains(log_->requested.size())});
    log_->requested.push_back(name);
    // The spool has been moved into the queue by now, so it is looked at there.
    log_->spooled.push_back(static_cast<bool>(pending_.back().spool));
    log_->mostInFlight = std::max(log_->mostInFlight, pending_.size());
}

void FakeTransport::abandon(std::size_t id) {
    const std::scoped_lock lock(log_->mutex);
    std::erase_if(pending_, [&](const Pending& p) { return p.id == id; });
    log_->abandoned.insert(id);
}

// The result is an index into pending_, not an id, so it holds only while no entry is erased.
// Among equal due times the one started earlier wins, and held is not consulted.
std::optional<std::size_t> FakeTransport::due(std::chrono::milliseconds wait) {
    const Clock::time_point until = Clock::now() + wait;
    for (;;) {
        Clock::time_point next = until;
        {
            const std::scoped_lock logLock(log_->mutex);
            std::optional<std::size_t> first;
            for (std::size_t i = 0; i < pending_.size(); ++i)
                if (!first || pending_[i].due < pending_[*first].due)
                    first = i;
            if (first && pending_[*first].due <= Clock::now())
                return first;
            if (first)
                next = std::min(next, pending_[*first].due);
        }
        // Until the first is due, a wake-up (a new transfer, or the window ending) or the end of
        // the wait.
        std::unique_lock lock(mutex_);
        woken_.wait_until(lock, next, [&] { return woke_; });
        // Reading the flag clears it, so a wake-up ends one wait and not the next as well. When
        // only next has passed, the loop goes round again and finds the transfer that is now due.
        if (std::exchange(woke_, false) || Clock::now() >= until)
            return std::nullopt;
    }
}

std::vector<FakeTransport::Ended> FakeTransport::poll(std::chrono::milliseconds wait) {
    std::optional<std::size_t> which;
    if (line) {
        which = due(wait);
    } else {
        std::unique_lock lock(mutex_);
        woken_.wait_for(lock, hang_ ? wait : std::chrono::milliseconds(1), [&] { return woke_; });
        woke_ = false;
        lock.unlock();
        const std::scoped_lock logLock(log_->mutex);
        for (std::size_t i = pending_.size(); i > 0 && !hang_; --i)
            if (!pending_[i - 1].held) {
                which = i - 1;
                break;
            }
    }
    std::vector<Ended> ended;
    if (!which)
        return ended;
    // The answer is asked for without the log's lock: it may be a test's own fetch that stops
    // the window, whose stop takes the window's lock, under which the window asks received().
    std::optional<Pending> taken;
    {
        const std::scoped_lock logLock(log_->mutex);
        taken = std::move(pending_[*which]);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(*which));
        // The id is logged before the answer is known, so failed transfers count as ended too.
        log_->ended.insert(taken->id);
    }
    Pending& last = *taken;
    ended.emplace_back();
    ended.back().id = last.id;
    if (last.fails) {
        ended.back().error = std::make_exception_ptr(std::runtime_error("failed " + last.name));
        return ended;
    }
    std::optional<Body> body;
    try {
        body = answer(last.name);
    } catch (...) {
        ended.back().error = std::current_exception();
        return ended;
    }
    if (last.spool) {
        // The bytes must be written before the spool is moved into the answer.
        last.spool.write(body->bytes);
        ended.back().body =
            ReceivedBody(std::move(last.spool), static_cast<std::int64_t>(body->bytes.size()),
                         std::move(body->digest));
    } else {
        ended.back().body = ReceivedBody(std::move(*body));
    }
    return ended;
}

// Bytes at the pace of trickle, not capped at the announced size: 1000 per second gives 2500 after
// 2.5 s. A transfer that has ended, was abandoned or is unknown gives 0.
std::int64_t FakeTransport::received(std::size_t id) const {
    const std::scoped_lock lock(log_->mutex);
    for (const Pending& pending : pending_)
        if (pending.id == id)
            return trickle *
                   std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                         pending.started)
                       .count() /
                   1'000'000;
    return 0;
}

void FakeTransport::widen(int streams) {
    const std::scoped_lock lock(log_->mutex);
    log_->widest = std::max(log_->widest, streams);
}

void FakeTransport::wake() {
    {
        const std::scoped_lock lock(mutex_);
        // The flag outlives the notification, so a wake() that comes before poll() waits is not
        // lost.
        woke_ = true;
    }
    woken_.notify_all();
}

} // namespace velmora::test
