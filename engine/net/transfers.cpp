#include "engine/net/transfers.h"

#include "engine/base/bytes.h"
#include "engine/errors/cancelled.h"
#include "engine/net/download.h"
#include "engine/net/frame.h"
#include "engine/net/object.h"
#include "engine/store/buffers.h"

#include <algorithm>
#include <stdexcept>

namespace velmora {

namespace {

// How long the thread sleeps in the transport when nothing happens; a wake() cuts it short, so
// this only bounds how late a missed wake-up could be noticed.
constexpr std::chrono::milliseconds idle{250};

std::vector<ObjectRef> unsized(const std::vector<std::string>& names) {
    std::vector<ObjectRef> objects;
    objects.reserve(names.size());
    for (const std::string& name : names)
        objects.push_back({name, bodyLimit});
    return objects;
}

} // namespace

Transfers::Transfers(std::unique_ptr<Transport> transport, const std::vector<std::string>& names,
                     Settings settings, std::stop_token stop)
    : Transfers(std::move(transport), unsized(names), std::move(settings), std::move(stop)) {}

Transfers::Transfers(std::unique_ptr<Transport> transport, std::vector<ObjectRef> objects,
                     Settings settings, std::stop_token stop)
    : transport_(std::move(transport)), objects_(std::move(objects)),
      settings_(std::move(settings)), inFlight_(static_cast<std::size_t>(settings_.connections) *
                                                static_cast<std::size_t>(settings_.streams)),
      deepest_(settings_.streams > 1 ? std::max(inFlight_, settings_.depth) : inFlight_),
      heaviest_(
          static_cast<std::int64_t>(inFlight_ + static_cast<std::size_t>(settings_.connections)) *
          bodyLimit),
      transfers_(objects_.size()), decompressor_(1), onStop_(stop, [this] {
          {
              const Lock lock(mutex_);
              stopped_ = true;
          }
          changed_.notify_all();
          transport_->wake();
      }) {
    if (settings_.connections < 1 || settings_.connections > maxConnections ||
        settings_.streams < 1 || settings_.streams > maxStreams)
        throw std::invalid_argument("transfers: connections or streams out of range");
    if (settings_.rate < 0 || settings_.memory < 0 || settings_.nearby.count() < 0 ||
        settings_.nearRate < 0)
        throw std::invalid_argument("transfers: negative rate, memory or round trip");
    if (settings_.depth < 1 || settings_.depth > maxDepth)
        throw std::invalid_argument("transfers: depth out of range");
    thread_ = std::thread([this] { loop(); });
}

Transfers::~Transfers() {
    end();
}

void Transfers::end() {
    {
        const Lock lock(mutex_);
        closing_ = true;
    }
    transport_->wake();
    if (thread_.joinable())
        thread_.join();
}

std::optional<std::size_t> Transfers::find(std::string_view name) const {
    const auto found =
        std::find_if(objects_.begin() + static_cast<std::ptrdiff_t>(next_), objects_.end(),
                     [&](const ObjectRef& object) { return object.name == name; });
    if (found == objects_.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - objects_.begin());
}

bool Transfers::ahead(std::string_view name) {
    const Lock lock(mutex_);
    return find(name).has_value();
}

std::int64_t Transfers::ahead(std::size_t id) const {
    const std::int64_t from =
        next_ == 0 ? 0 : objects_[next_ - 1].at + objects_[next_ - 1].length();
    return std::max<std::int64_t>(objects_[id].at - from, 0);
}

std::vector<std::pair<std::size_t, ReceivedBody>> Transfers::untaken() {
    // The thread first: a transfer the transport has ended is recorded before it goes; then the
    // frames it was decompressing.
    end();
    std::vector<std::pair<std::size_t, ReceivedBody>> whole;
    Lock lock(mutex_);
    changed_.wait(lock, [&]() VELMORA_REQUIRES(mutex_) { return decompressing_ == 0; });
    for (std::size_t id = next_; id < transfers_.size(); ++id) {
        Transfer& transfer = transfers_[id];
        if (transfer.state != State::ended || transfer.error)
            continue;
        whole.emplace_back(id, std::move(transfer.body));
        transfer.state = State::dropped;
    }
    return whole;
}

Body Transfers::take(std::string_view name, std::stop_token stop, const Received& received) {
    return receive(name, std::move(stop), received).take();
}

ReceivedBody Transfers::receive(std::string_view name, std::stop_token stop,
                                const Received& received) {
    Lock lock(mutex_);
    const std::optional<std::size_t> found = find(name);
    if (!found)
        throw std::logic_error("transfers: " + std::string(name) + " is not ahead in the list");
    const std::size_t at = *found;
    // Names passed over: their bodies go; transfers of theirs still running are abandoned by the
    // window's thread, which sees them behind next_.
    for (std::size_t skipped = next_; skipped < at; ++skipped) {
        transfers_[skipped].body = ReceivedBody();
        transfers_[skipped].error = nullptr;
        if (transfers_[skipped].state == State::waiting ||
            transfers_[skipped].state == State::decompressing ||
            transfers_[skipped].state == State::refusing)
            transfers_[skipped].state = State::dropped;
    }
    // A failure passed over is not this name's: the first failure from here on counts.
    if (failed_ && *failed_ < at) {
        failed_.reset();
        for (std::size_t later = at; later < transfers_.size(); ++later)
            if (transfers_[later].state == State::ended && transfers_[later].error) {
                failed_ = later;
                break;
            }
    }
    next_ = at;
    transport_->wake();
    Transfer& transfer = transfers_[at];
    for (std::int64_t seen = 0;;) {
        // Dropped: the window has ended (untaken()), and nothing more comes.
        changed_.wait(lock, stop, [&]() VELMORA_REQUIRES(mutex_) {
            return transfer.state == State::ended || transfer.state == State::dropped || stopped_ ||
                   stop.stop_requested() || (received && transfer.progress > seen);
        });
        if (transfer.state == State::ended || transfer.state == State::dropped || stopped_ ||
            stop.stop_requested())
            break;
        seen = transfer.progress;
        // Watched outside the lock: the observer may take its time, the window's thread not.
        lock.unlock();
        received(seen);
        lock.lock();
    }
    if (stop.stop_requested() || stopped_ || transfer.state == State::dropped)
        throw Cancelled();
    next_ = at + 1;
    ReceivedBody body = std::move(transfer.body);
    const std::exception_ptr error = std::exchange(transfer.error, nullptr);
    lock.unlock();
    transport_->wake(); // a place in the window is free
    if (error)
        std::rethrow_exception(error);
    return body;
}

void Transfers::loop() {
    for (;;) {
        std::vector<std::size_t> abandons;
        std::vector<Start> starts;
        int wanted = 0;
        {
            const Lock lock(mutex_);
            if (closing_ || stopped_)
                break;
            abandons = useless();
            starts = plan();
            wanted = wanted_;
        }
        for (const std::size_t id : abandons)
            transport_->abandon(id);
        if (wanted != widened_ && settings_.streams > 1) {
            transport_->widen(wanted);
            widened_ = wanted;
        }
        launch(std::move(starts));
        again();
        record(poll());
        watch();
        arrivals();
    }
    abandonAll();
}

void Transfers::launch(std::vector<Start> starts) {
    for (Start& start : starts) {
        try {
            if (start.error)
                std::rethrow_exception(start.error);
            transport_->start(start.id, objects_[start.id].name, objects_[start.id].size,
                              std::move(start.spool), start.reach);
        } catch (...) {
            // Carried to the run, which gets it when it asks for this name.
            std::vector<Transport::Ended> failed(1);
            failed[0].id = start.id;
            failed[0].error = std::current_exception();
            record(std::move(failed));
        }
    }
}

std::vector<Transport::Ended> Transfers::poll() {
    try {
        return transport_->poll(idle);
    } catch (...) {
        // The transport itself broke: every transfer under way ends with its error.
        const std::exception_ptr error = std::current_exception();
        std::vector<Transport::Ended> ended;
        const Lock lock(mutex_);
        for (std::size_t id = 0; id < started_; ++id)
            if (transfers_[id].state == State::running) {
                ended.emplace_back();
                ended.back().id = id;
                ended.back().error = error;
            }
        return ended;
    }
}

void Transfers::watch() {
    const Lock lock(mutex_);
    if (next_ < transfers_.size() && transfers_[next_].state == State::running) {
        const std::int64_t bytes = transport_->received(next_);
        if (bytes > transfers_[next_].progress) {
            transfers_[next_].progress = bytes;
            changed_.notify_all();
        }
    }
    if (slow_ || settings_.nearRate == 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    bool judged = false;
    for (std::size_t id = low_; id < started_; ++id) {
        Transfer& transfer = transfers_[id];
        if (transfer.state != State::running)
            continue;
        const std::int64_t bytes = transport_->received(id);
        if (bytes <= 0)
            continue; // still waiting for a connection, or for its answer
        if (!transfer.pacedAt) {
            transfer.pacedAt = now;
            transfer.pacedFrom = bytes;
            continue;
        }
        const auto span =
            std::chrono::duration_cast<std::chrono::microseconds>(now - *transfer.pacedAt);
        if (span < paceSpan)
            continue;
        if ((bytes - transfer.pacedFrom) * 1'000'000 / span.count() >= settings_.nearRate)
            return; // one transfer fast enough: the line is what it carries
        judged = true;
    }
    slow_ = judged;
}

void Transfers::arrivals() {
    if (!settings_.arrived)
        return;
    std::int64_t bytes = 0;
    {
        const Lock lock(mutex_);
        bytes = whole_;
        for (std::size_t id = low_; id < started_; ++id)
            if (transfers_[id].state == State::running)
                bytes += transport_->received(id);
    }
    // A transfer abandoned, or sent again, takes its bytes out of the sum; what was told stays.
    if (bytes <= arrived_)
        return;
    arrived_ = bytes;
    settings_.arrived(bytes);
}

void Transfers::abandonAll() {
    std::vector<std::size_t> running;
    {
        const Lock lock(mutex_);
        for (std::size_t id = 0; id < transfers_.size(); ++id)
            if (transfers_[id].state == State::running || transfers_[id].state == State::waiting ||
                transfers_[id].state == State::refusing) {
                if (transfers_[id].state == State::running)
                    running.push_back(id);
                transfers_[id].state = State::dropped;
            }
    }
    changed_.notify_all();
    for (const std::size_t id : running)
        transport_->abandon(id);
}

void Transfers::record(std::vector<Transport::Ended> ended) {
    if (ended.empty())
        return;
    std::vector<std::pair<std::size_t, ReceivedBody>> frames;
    {
        const Lock lock(mutex_);
        for (Transport::Ended& end : ended) {
            if (end.id >= transfers_.size() || transfers_[end.id].state != State::running)
                continue;
            Transfer& transfer = transfers_[end.id];
            if (!end.error) {
                received_.add(std::chrono::steady_clock::now(), end.body.size());
                whole_ += end.body.size();
            }
            if (!end.error && !transfer.spooled && objects_[end.id].yields > 0) {
                transfer.state = State::decompressing;
                ++decompressing_;
                frames.emplace_back(end.id, std::move(end.body));
                continue;
            }
            transfer.state = State::ended;
            transfer.body = std::move(end.body);
            if (end.error && end.id >= next_ && (!failed_ || end.id < *failed_))
                failed_ = end.id;
            // Moved, not copied: the run's thread then holds the only reference to the error,
            // and frees it there, instead of this thread dropping a last copy behind its back.
            transfer.error = std::move(end.error);
        }
    }
    changed_.notify_all();
    for (auto& [id, frame] : frames)
        decompressLater(id, std::move(frame));
}

void Transfers::again() {
    std::vector<std::pair<std::size_t, Body>> refused;
    Reach now = Reach::unknown;
    {
        const Lock lock(mutex_);
        refused.swap(refused_);
        now = reach();
    }
    for (auto& [id, body] : refused) {
        bool fetching = false;
        std::exception_ptr error;
        try {
            fetching = transport_->refuse(id, objects_[id].name, objects_[id].size, {}, now);
        } catch (...) {
            // Carried to the run, which gets it when it asks for this name.
            error = std::current_exception();
        }
        const Lock lock(mutex_);
        Transfer& transfer = transfers_[id];
        if (transfer.state != State::refusing) {
            if (fetching)
                transport_->abandon(id); // passed over meanwhile
            continue;
        }
        if (fetching) {
            transfer.state = State::running;
            continue;
        }
        transfer.state = State::ended;
        transfer.error = error;
        if (error && (!failed_ || id < *failed_))
            failed_ = id;
        transfer.body = ReceivedBody(std::move(body));
    }
    if (!refused.empty())
        changed_.notify_all();
}

void Transfers::decompressLater(std::size_t id, ReceivedBody frame) {
    // The pool drops what it has not begun when the window goes; nobody waits for it then.
    (void)decompressor_.submit([this, id, frame = std::move(frame)]() mutable {
        Body body = frame.take(); // in memory: nothing to read back
        std::optional<Body> chunk;
        std::exception_ptr error;
        try {
            chunk = decompressed(body.bytes, objects_[id].yields);
        } catch (...) {
            error = std::current_exception();
        }
        // What the transfer does not take goes back to the buffers, outside the lock.
        std::optional<Body> unused;
        {
            const Lock lock(mutex_);
            --decompressing_;
            Transfer& transfer = transfers_[id];
            const std::string_view named = chunkDigest(objects_[id].name);
            if (transfer.state != State::decompressing) {
                unused = std::move(chunk); // passed over meanwhile
            } else if (!error && (!chunk || (!named.empty() && chunk->digest != named))) {
                // Not the chunk: another host may have it. The body to hand out should none.
                transfer.state = State::refusing;
                refused_.emplace_back(id, chunk
                                              ? std::move(*chunk)
                                              : std::exchange(body, Body(Bytes(), std::string())));
            } else {
                transfer.state = State::ended;
                if (error && (!failed_ || id < *failed_))
                    failed_ = id;
                transfer.error = error;
                // A frame that does not yield its chunk is handed out as it came, for the run
                // to refuse as it refuses any body that is not its chunk.
                transfer.body = ReceivedBody(
                    chunk ? std::move(*chunk) : std::exchange(body, Body(Bytes(), std::string())));
            }
        }
        changed_.notify_all();
        transport_->wake(); // the memory the frame held is free
        Buffers::chunks().give(std::move(body.bytes));
        if (unused)
            Buffers::chunks().give(std::move(unused->bytes));
    });
}

} // namespace velmora
