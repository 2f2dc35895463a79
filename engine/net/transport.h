#pragma once

#include "engine/net/received.h"
#include "engine/net/spool.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

// What a window of transfers drives: a transport that runs several GETs of the channel at once,
// and the bounds of its connections.
namespace velmora {

// The connections a transport keeps to the channel, and the transfers each carries at once.
inline constexpr int maxConnections = 16;
inline constexpr int defaultConnections = 8;
inline constexpr int maxStreams = 8;
inline constexpr int defaultStreams = 3;

// How far the channel is, as a window judges it from the transport's roundTrip() and the pace of
// its transfers: not known before its first answer.
enum class Reach { unknown, near, far };

// A transport that runs several GETs at once, from one host of the channel or several. Every call
// but wake() comes from the one thread that drives it.
class Transport {
  public:
    struct Ended {
        std::size_t id = 0;
        ReceivedBody body;        // when error is empty
        std::exception_ptr error; // what the transfer failed with
    };
    virtual ~Transport() = default;
    // Starts the GET of name, whose body should be size bytes long. spool: the file for its body,
    // or none to keep it in memory. reach: how far the channel is known to be now, for how the
    // transfer goes.
    virtual void start(std::size_t id, const std::string& name, std::int64_t size, SpoolFile spool,
                       Reach reach) = 0;
    // Abandons transfer id, if it is under way; it is not reported by poll() afterwards.
    virtual void abandon(std::size_t id) = 0;
    // Runs the transfers under way, returning those that ended; waits at most wait, and returns
    // earlier when one ends or wake() is called.
    virtual std::vector<Ended> poll(std::chrono::milliseconds wait) = 0;
    // Makes a poll() under way, or the next one, return at once. Any thread.
    virtual void wake() = 0;
    // Lets each connection carry up to streams transfers at once, as the window goes deeper or
    // shallower; the server's own limit still holds.
    virtual void widen(int streams) { (void)streams; }
    // The bytes received so far by transfer id, while it is under way; 0 when not known.
    [[nodiscard]] virtual std::int64_t received(std::size_t id) const {
        (void)id;
        return 0;
    }
    // The body that transfer id ended with is not its object (a frame that yields no chunk, or
    // another chunk's bytes): starts the GET of name again from another host of the channel than
    // the one that sent it, which is passed over from now on as if it had failed the transfer,
    // and reports it by poll() as any other. False when there is no other host, or the transport
    // does not know the transfer: the body is then the run's to refuse. The other arguments are
    // start()'s.
    virtual bool refuse(std::size_t id, const std::string& name, std::int64_t size, SpoolFile spool,
                        Reach reach) {
        (void)id, (void)name, (void)size, (void)spool, (void)reach;
        return false;
    }
    // The shortest time seen from a request to the first byte of its answer, over every transfer
    // so far; nothing before the first answer, or when not known.
    [[nodiscard]] virtual std::optional<std::chrono::microseconds> roundTrip() const {
        return std::nullopt;
    }
};

} // namespace velmora
