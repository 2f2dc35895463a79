#pragma once

#include "engine/base/guarded.h"
#include "engine/base/pool.h"
#include "engine/base/rate.h"
#include "engine/net/body.h"
#include "engine/net/download.h"
#include "engine/net/object.h"
#include "engine/net/received.h"
#include "engine/net/spool.h"
#include "engine/net/transport.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The window of transfers that runs ahead of an update.
namespace velmora {

// A window of transfers that runs ahead of an update. Told the names of the objects a run will
// fetch, in the order it will take them, it keeps up to `connections` × `streams` of them in
// flight at once and hands their bodies out in that order, one by one, as the run asks. From a
// far channel, with streams, it goes deeper, up to `depth` in flight, while the bytes still to
// come of those in flight cover less than the line holds: four times the round trip times the
// rate bodies arrive at. A run of small objects, each costing a round trip more than its bytes,
// then keeps the line full; a run of chunks keeps connections × streams.
//
// The window is bounded by count, by bytes and by memory: at most as many as may be in flight
// and one more for each connection (one, for a single connection with one stream) are requested
// beyond the one the run waits for, counted from the depth the window may reach, not the one it
// has at the moment (`depth` + `connections` from a far channel, 264 by default: a transfer the
// run waits for that is slow to come must not stop the others from going on), and those requested
// hold at most as many bytes as connections × streams + connections chunks (32 at 8 connections,
// 256 MiB). So after a failure at most that many beyond the failing one have been asked for;
// bodies beyond `memory` bytes wait, or go to
// the run's spool when the channel is not near (see Settings::nearby) and the spool's volume has
// room for them (Spool::file(), with each object's `at` for the bytes the run puts in place
// before its turn). A chunk's frame counts by the chunk it yields, and is decompressed as it
// arrives on a thread of the window's own, not on the one that runs the transport. Until the
// channel has answered, one transfer runs for each connection. The first failure in the names'
// order is the one the run gets, when it asks for that name; the transfers beyond it are abandoned
// at once and no more are started. A stop request, or the end of the object, abandons every
// transfer still in flight within a second. A frame decompressed here that does not yield the chunk
// its name names goes back to the transport, to be fetched from another host where the channel has
// several (Transport::refuse()); with one host it is handed out as it came, for the run to refuse.
class Transfers {
  public:
    static constexpr std::int64_t defaultMemory = 8 * 1024 * 1024; // bytes
    static constexpr std::size_t defaultDepth = 256;
    static constexpr std::size_t maxDepth = 512;

    struct Settings {
        int connections = defaultConnections; // 1 to maxConnections
        // Transfers each connection carries at once (1 to maxStreams): the window keeps
        // connections × streams in flight. With more than one, the transport multiplexes them
        // as streams of HTTP/2 connections.
        int streams = 1;
        // With more than one stream and a far channel, the most transfers in flight at once: the
        // window goes deeper than connections × streams while what is in flight still has less
        // to come than the line holds (the round trip times the rate the window receives at, four
        // times), as a run of small objects needs. Not below connections × streams.
        std::size_t depth = defaultDepth;
        std::int64_t rate = 0; // bytes per second for all transfers (the transport's); 0: no limit
        std::int64_t memory = defaultMemory; // bytes of bodies held in memory, by their lengths
        std::shared_ptr<Spool> spool;        // for the bodies beyond memory; none: they wait
        // A channel whose answers begin sooner than this after their requests (the transport's
        // roundTrip()) is near: this machine, or a local network. One connection there receives
        // a large body as fast as the line allows, so bodies beyond memory wait rather than go
        // to the spool, which would only write every byte twice. Zero: no channel is near.
        std::chrono::microseconds nearby{2000};
        // A channel within nearby is not near after all when each of its transfers receives
        // slower than this, in bytes per second: a per-request limit of the server, or a line
        // shared with others, and one connection is far from filling what the line carries. The
        // window then keeps as many in flight as from a far channel, bodies beyond memory in
        // the spool, and its connections stay busy instead of idling until the server closes
        // them. Judged by the fastest of the transfers that have been receiving for paceSpan or
        // longer; once slow, the channel stays so for the window's life. 0: never judged so.
        std::int64_t nearRate = 32 * 1024 * 1024;
        // Told on the window's thread, each time it grows, of the bytes the window's transfers
        // have received so far: the bodies received whole (a frame as it came) and what those
        // under way have of theirs, for a front end's download figures. None: not told.
        Received arrived;
    };

    // How long a transfer must have been receiving before its pace counts for nearRate.
    static constexpr std::chrono::seconds paceSpan{1};

    // Opens the window over objects and starts its first transfers at once, on a thread of its
    // own; each body counts against memory by its size. stop: the run's; a stop request abandons
    // everything in flight. Settings out of range are a std::invalid_argument.
    Transfers(std::unique_ptr<Transport> transport, std::vector<ObjectRef> objects,
              Settings settings, std::stop_token stop);
    // The same over names whose sizes are not known: each counts as the largest body.
    Transfers(std::unique_ptr<Transport> transport, const std::vector<std::string>& names,
              Settings settings, std::stop_token stop);
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;
    ~Transfers(); // abandons every transfer in flight and ends the thread

    // The body of name, the next name of the list not taken yet (names passed over are dropped;
    // their transfers are abandoned). Waits until its transfer ends. Throws what the transfer
    // failed with; Cancelled when the run's stop or this call's is requested; std::logic_error
    // for a name that is not ahead in the list. Called from one thread at a time. received, when
    // given, watches the transfer while the call waits, as it watches download(): it is called on
    // the calling thread with the bytes of the body received so far, each time more arrived.
    [[nodiscard]] Body take(std::string_view name, std::stop_token stop,
                            const Received& received = {});
    // The same, with the body as it arrived: a spooled one still in its file, for a run that
    // puts it in place from there rather than through memory.
    [[nodiscard]] ReceivedBody receive(std::string_view name, std::stop_token stop,
                                       const Received& received = {});

    // Whether name is ahead in the list: take() would hand it out.
    [[nodiscard]] bool ahead(std::string_view name);

    // Ends the window, as its destruction does (every transfer in flight is abandoned, and what
    // the transport had ended is kept), and returns the bodies that arrived whole and were not
    // taken, each with its place in the list, in the list's order: what a run that stopped or
    // failed may still put in place. Nothing is handed out afterwards.
    [[nodiscard]] std::vector<std::pair<std::size_t, ReceivedBody>> untaken();

  private:
    // refusing: a frame that did not yield its chunk, to be fetched again from another host when
    // the transport has one (Transport::refuse()).
    enum class State { waiting, running, decompressing, refusing, ended, dropped };
    struct Transfer {
        State state = State::waiting;
        bool spooled = false;
        std::int64_t progress = 0; // bytes received, while running
        // Since when, and from how many bytes received, its pace is measured: its first look
        // with a byte received. Nothing before.
        std::optional<std::chrono::steady_clock::time_point> pacedAt;
        std::int64_t pacedFrom = 0;
        ReceivedBody body;
        std::exception_ptr error;
    };

    // Where name stands in the list at or after next_; nothing when it is not ahead.
    [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const
        VELMORA_REQUIRES(mutex_);
    [[nodiscard]] Reach reach() const VELMORA_REQUIRES(mutex_);
    // A transfer to start, planned under mutex_ and started outside it.
    struct Start {
        std::size_t id;
        SpoolFile spool;
        std::exception_ptr error; // the spool's file could not be made
        Reach reach;
    };

    // The bytes the run may still put in place before the turn of object id: from the end of
    // the last object it took.
    [[nodiscard]] std::int64_t ahead(std::size_t id) const VELMORA_REQUIRES(mutex_);

    // The window's thread: until a stop or the end, drops what can no longer be taken, starts
    // what fits, runs the transport, and watches the transfer the run waits for; then abandons
    // everything still in flight, so that no transfer outlives the window.
    void loop();
    // The transfers running that can no longer be taken (passed over, or beyond
    // the first failure), marked dropped, for the transport to abandon.
    [[nodiscard]] std::vector<std::size_t> useless() VELMORA_REQUIRES(mutex_);
    // What the transfers from next_ on hold: the bytes of bodies in memory (and
    // of those in memory still to come), of every body requested (in memory, spooled or still to
    // come), the bytes still to come of those in flight and their count.
    struct Load {
        std::int64_t inMemory = 0;
        std::int64_t requested = 0;
        std::int64_t flying = 0;
        std::size_t running = 0;
    };
    [[nodiscard]] Load load() const VELMORA_REQUIRES(mutex_);
    // How many transfers may be in flight now.
    [[nodiscard]] std::size_t flying(Reach reach, const Load& load) VELMORA_REQUIRES(mutex_);
    // Gives start a spool file for its body of size bytes beyond memory, or the error of making
    // one; false when the body must wait for memory instead.
    [[nodiscard]] bool spool(Start& start, std::int64_t size, bool near) VELMORA_REQUIRES(mutex_);
    // The transfers that fit the window now, by count, memory and spool, marked
    // running.
    [[nodiscard]] std::vector<Start> plan() VELMORA_REQUIRES(mutex_);
    void launch(std::vector<Start> starts);
    // The transport's ended transfers, or, when the transport itself broke, every one under way
    // with its error.
    [[nodiscard]] std::vector<Transport::Ended> poll();
    // The bytes received by the transfer the run waits for, for its observer; and the pace of
    // every transfer under way, for whether the channel is slow (Settings::nearRate).
    void watch();
    // Tells Settings::arrived of the bytes received, when they grew.
    void arrivals();
    void abandonAll();
    // Makes the window's thread end once it has recorded what the transport ended, and waits
    // for it. Once only.
    void end();
    void record(std::vector<Transport::Ended> ended);
    // The frames refused since the last look: each fetched again from another host, or, when
    // the transport has none, handed out as it came (or as the chunk it yields) for the run to
    // refuse.
    void again();
    // Decompresses the frame that transfer id received, on decompressor_, and ends the transfer
    // with the chunk, or with the frame when it does not yield exactly its chunk.
    void decompressLater(std::size_t id, ReceivedBody frame);

    const std::unique_ptr<Transport> transport_;
    const std::vector<ObjectRef> objects_;
    const Settings settings_;
    const std::size_t inFlight_; // transfers under way at most, but deeper: connections × streams
    const std::size_t deepest_;  // transfers under way at most when deeper
    // The bytes of the bodies requested beyond the one the run waits for, at most: those of
    // inFlight_ + connections chunks, what a run of chunks keeps.
    const std::int64_t heaviest_;

    // How many transfers may be under way now, when the channel is far: inFlight_, or up to
    // deepest_ while the bytes still to come of those under way (flying) cover less than the
    // line holds.
    [[nodiscard]] std::size_t depth(std::int64_t flying, std::size_t running)
        VELMORA_REQUIRES(mutex_);

    Mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Transfer> transfers_ VELMORA_GUARDED_BY(mutex_); // one per name
    std::size_t next_ VELMORA_GUARDED_BY(mutex_) = 0;            // the first name not taken
    std::size_t started_ VELMORA_GUARDED_BY(mutex_) = 0; // names before it started (or dropped)
    std::size_t low_ VELMORA_GUARDED_BY(mutex_) = 0;     // no transfer before it is running
    std::optional<std::size_t> failed_ VELMORA_GUARDED_BY(mutex_); // the first that failed
    bool stopped_ VELMORA_GUARDED_BY(mutex_) = false;              // the run's stop was requested
    bool slow_ VELMORA_GUARDED_BY(mutex_) = false;    // each transfer below Settings::nearRate
    bool closing_ VELMORA_GUARDED_BY(mutex_) = false; // the destructor runs
    std::size_t decompressing_ VELMORA_GUARDED_BY(mutex_) = 0; // transfers decompressing
    // The transfers refusing, with the body each would be handed out as if no other host has it.
    std::vector<std::pair<std::size_t, Body>> refused_ VELMORA_GUARDED_BY(mutex_);
    // The bytes of the bodies received whole, over about the last second, for depth(). The
    // floor keeps the first few bodies from making the line look fast.
    Rate received_ VELMORA_GUARDED_BY(mutex_){std::chrono::seconds(1),
                                              std::chrono::milliseconds(100)};
    std::int64_t whole_ VELMORA_GUARDED_BY(mutex_) = 0; // bytes of the bodies received whole
    std::int64_t arrived_ = 0; // as last told to Settings::arrived; the window's thread alone
    int wanted_ VELMORA_GUARDED_BY(mutex_) = 0; // the streams a connection should carry now
    int widened_ = 0; // the same as last told to the transport; the window's thread alone

    // One thread: zstd and the hash together outrun a fast line on one core (bench/game), and a
    // second would hold a second frame beside its chunk. Goes before the members its jobs use;
    // jobs not begun are dropped.
    Pool decompressor_;

    std::stop_callback<std::function<void()>> onStop_;
    std::thread thread_;
};

} // namespace velmora
