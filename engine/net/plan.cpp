#include "engine/base/rate.h"
#include "engine/net/spool.h"
#include "engine/net/transfers.h"
#include "engine/net/transport.h"

#include "engine/errors/nospace.h"

#include <algorithm>
#include <exception>
#include <optional>

// The window's planning: which transfers it starts, how many it keeps in flight, and which bodies
// go to the spool. Run under the window's mutex.
namespace velmora {

namespace {

// How many times what the line holds the transfers in flight may cover before the window stops
// going deeper; and what they may cover in any case, since the rate is the window's own: where
// its depth or a loss is what holds it back, the rate alone would keep it there (bench/README.md,
// "The figures behind the code").
constexpr std::int64_t coverMargin = 4;
constexpr std::int64_t coverFloor = 16 * 1024 * 1024; // bytes

} // namespace

Reach Transfers::reach() const {
    if (settings_.nearby.count() == 0)
        return Reach::far;
    const auto trip = transport_->roundTrip();
    if (!trip)
        return Reach::unknown;
    return *trip < settings_.nearby && !slow_ ? Reach::near : Reach::far;
}

std::vector<std::size_t> Transfers::useless() {
    // Below low_ nothing runs any more, so each pass looks at the window, not the list.
    while (low_ < started_ && transfers_[low_].state != State::running)
        ++low_;
    std::vector<std::size_t> abandons;
    for (std::size_t id = low_; id < started_; ++id) {
        Transfer& transfer = transfers_[id];
        if (transfer.state == State::running && (id < next_ || (failed_ && id > *failed_))) {
            transfer.state = State::dropped;
            abandons.push_back(id);
        }
    }
    return abandons;
}

Transfers::Load Transfers::load() const {
    Load load;
    for (std::size_t id = next_; id < started_; ++id) {
        const State state = transfers_[id].state;
        if (state == State::waiting || state == State::dropped)
            continue;
        load.requested += objects_[id].length();
        if (!transfers_[id].spooled)
            load.inMemory += objects_[id].length();
        if (state == State::running) {
            // What the line has still to carry: a large body mostly received holds the line no
            // more than a small one.
            const std::int64_t size = objects_[id].size;
            load.flying += size - std::clamp<std::int64_t>(transport_->received(id), 0, size);
            ++load.running;
        }
    }
    return load;
}

std::size_t Transfers::flying(Reach reach, const Load& load) {
    // Until the channel has answered, one transfer for each connection: only a far channel's
    // connections carry the others as streams, and near one they would only fill the spool with
    // bodies that come as fast one by one. Far, the window goes deeper while what is in flight
    // covers less than the line holds.
    if (reach == Reach::unknown)
        return std::min(inFlight_, static_cast<std::size_t>(settings_.connections));
    return reach == Reach::far ? depth(load.flying, load.running) : inFlight_;
}

bool Transfers::spool(Start& start, std::int64_t size, bool near) {
    // A body beyond memory goes to the spool only from a channel that is not near: near one,
    // more transfers of large bodies would only share the line with the one the run needs next,
    // and the spool would write every byte twice. Without a spool, or without room on its
    // volume, the window waits for memory instead.
    if (!settings_.spool || near)
        return false;
    try {
        std::optional<SpoolFile> file;
        const std::int64_t before = ahead(start.id);
        spaceChecked(settings_.spool->folder(),
                     [&] { file = settings_.spool->file(size, before); });
        if (!file)
            return false;
        start.spool = std::move(*file);
    } catch (...) {
        // Carried to the run, which gets it when it asks for this name.
        start.error = std::current_exception();
    }
    return true;
}

std::vector<Transfers::Start> Transfers::plan() {
    started_ = std::max(started_, next_); // names passed over are never started
    Load load = this->load();
    // While the body the run needs next is already here, the run, not the line, is what holds
    // the update back: nothing more is started until it takes it, so a fast line does not fill
    // memory and the spool with bodies that would only wait. A frame still being decompressed is
    // not here yet: the run waits for it too, and a window that stopped for it left the line idle
    // once for every frame (bench/README.md, "The figures behind the code").
    const bool behind = next_ < transfers_.size() && transfers_[next_].state == State::ended;
    const Reach reach = this->reach();
    std::vector<Start> starts;
    while (!behind && !(failed_ && started_ > *failed_)) {
        const std::size_t most = flying(reach, load);
        // Objects started beyond the one the run waits for: one more for each connection than
        // may be in flight, so a connection whose transfers ended ahead of the run's turn goes
        // on with the next instead of waiting idle (and losing its congestion window to the idle
        // time); one alone stays strictly one at a time. From a far channel, as many as the
        // window may have in flight when deepest, whatever it has now: when the transfer the run
        // waits for is slow to come (a large body sharing the line with a hundred, a connection
        // recovering from a loss) and the others have ended, few are left in flight, and a bound
        // that shrank with them would leave the line idle until that one came (bench/README.md,
        // "The figures behind the code"). The bytes requested bound a run of large bodies instead.
        const std::size_t deepest = reach == Reach::far ? deepest_ : most;
        const std::size_t lookAhead =
            most == 1 ? 1 : deepest + static_cast<std::size_t>(settings_.connections);
        if (started_ >= std::min(objects_.size(), next_ + lookAhead) || load.running >= most)
            break;
        const std::int64_t size = objects_[started_].length();
        if (started_ > next_ && load.requested + size > heaviest_)
            break;
        // One body is always let into memory, whatever its size.
        const bool beyond = load.inMemory > 0 && load.inMemory + size > settings_.memory;
        Start start{started_, {}, nullptr, reach};
        if (beyond && !spool(start, size, reach == Reach::near))
            break;
        Transfer& transfer = transfers_[started_];
        transfer.state = State::running;
        transfer.spooled = beyond;
        load.inMemory += beyond ? 0 : size;
        load.requested += size;
        load.flying += objects_[started_].size;
        ++load.running;
        starts.push_back(std::move(start));
        ++started_;
    }
    // Each connection carries its share of what is in flight, the streams spread evenly.
    const auto connections = static_cast<std::size_t>(settings_.connections);
    wanted_ =
        static_cast<int>(std::max<std::size_t>(static_cast<std::size_t>(settings_.streams),
                                               (load.running + connections - 1) / connections));
    return starts;
}

std::size_t Transfers::depth(std::int64_t flying, std::size_t running) {
    if (deepest_ <= inFlight_ || running < inFlight_)
        return inFlight_;
    const std::optional<std::chrono::microseconds> trip = transport_->roundTrip();
    if (!trip)
        return inFlight_;
    // What the line holds, several times over: the round trip seen is the idle one, and under
    // load each answer also waits behind the bytes of the others. The rate is the one the window
    // reaches, so with too small a margin it settles where it was just enough for that rate
    // (bench/wan/README.md).
    const std::int64_t cover =
        std::max(coverFloor, coverMargin * received_.perSecond(std::chrono::steady_clock::now()) *
                                 trip->count() / 1'000'000);
    return flying < cover ? deepest_ : inFlight_;
}

} // namespace velmora
