#pragma once

#include "tests/support/listener.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// How the origin answers a request, when a rule says it must go wrong.
struct Fault {
    enum class Kind {
        whole,     // the file as it is, framed as framing says
        status,    // the answer status, with a short text body
        redirect,  // 302 to the same name with "?moved", which a client must not follow
        reset,     // the connection reset (RST) after `after` bytes of the body; before the headers
                   // when after < 0
        stall,     // nothing more after `after` bytes of the body (before the headers when after
                   // < 0) until the client goes away
        truncated, // `after` bytes of the body, then the connection closed (FIN): short of the
                   // announced length, or a chunked body without its end; with Framing::close a
                   // short body that looks whole
        wrong,     // the whole body with the byte at `after` flipped (the middle when after < 0)
        oversized, // bodyLimit + 1 bytes: the file, then a pattern
        trickle,   // the body at `rate` bytes per second
    };
    enum class Framing {
        length,  // Content-Length
        chunked, // Transfer-Encoding: chunked
        close,   // neither: the body ends where the origin closes the connection
    };

    Kind kind = Kind::whole;
    Framing framing = Framing::length;
    int status = 500;
    std::int64_t after = -1; // bytes of the body
    std::int64_t rate = 0;   // bytes per second, for trickle
    // The rule holds for the first `times` requests of each name it matches (counted from when it
    // was set); later ones are answered whole. Negative: every request.
    int times = -1;
    // When given, the fault waits (at most OriginServer::limit) until this holds, at the point
    // where it takes effect: after the bytes it lets through, before what goes wrong. Called on the
    // connection's thread, every few milliseconds.
    std::function<bool()> when = {};
    // When given, called once the fault takes effect (for a stall: once it has begun), on the
    // connection's thread: e.g. a Relay's cut(), so that the client's connections go with it.
    std::function<void()> then = {};
};

// A channel's origin server of our own: plain HTTP/1.1 on 127.0.0.1, serving a channel folder
// ("GET /current.vlm", "GET /objects/NAME") to the nginx in front of it (location()), each name
// answered as its rule says. Requests are counted by name. The destructor ends every connection
// and joins every thread.
class OriginServer {
  public:
    // The longest a stall, a wait for Fault::when, or any read or write holds a thread.
    static constexpr std::chrono::seconds limit{60};

    explicit OriginServer(std::filesystem::path folder);
    OriginServer(const OriginServer&) = delete;
    OriginServer& operator=(const OriginServer&) = delete;

    [[nodiscard]] int port() const noexcept { return listener_.port(); }

    // An nginx location (for Nginx's extra) that passes every request under prefix ("/faulty/")
    // to this origin without buffering, so that a stall or a reset here reaches the client as it
    // happens: over HTTP/2 a stalled or reset stream (nginx sends RST_STREAM when the origin
    // fails mid-body), over HTTP/1.1 a stalled or closed connection. A failure before the headers
    // is nginx's 502; nginx retries nothing and waits long enough that a stall is the client's
    // to notice.
    [[nodiscard]] std::string location(std::string_view prefix) const;

    // The rule for name ("current.vlm", "objects/<digest>"), or for every name under it when it
    // ends with "/" ("objects/"); an exact name wins over a folder. Replaces the rule set for it
    // before. Any thread.
    void set(std::string name, Fault fault);
    // Every rule off: each name answered whole from now on.
    void clear();
    // The next count connections wait delay before they are served.
    void slowAccepts(int count, std::chrono::milliseconds delay);

    // Requests of each name so far, faulted or not.
    [[nodiscard]] std::map<std::string, std::int64_t> requests() const;
    [[nodiscard]] std::int64_t requests(std::string_view name) const;
    // When a fault on name last took effect; nothing when none has.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point>
    faulted(std::string_view name) const;

  private:
    struct Rule {
        Fault fault;
        std::map<std::string, int> applied; // by name
    };

    void serve(int socket);
    // The fault for this request of name (counted), or a whole answer.
    [[nodiscard]] Fault fault(const std::string& name);
    // Answers one request; whether the connection may carry another.
    [[nodiscard]] bool answer(int socket, const std::string& name, const Fault& fault);
    void mark(const std::string& name);

    const std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::map<std::string, Rule> rules_;
    std::map<std::string, std::int64_t> requests_;
    std::map<std::string, std::chrono::steady_clock::time_point> faulted_;
    int slowCount_ = 0;
    std::chrono::milliseconds slowDelay_{0};
    Listener listener_; // last: its threads use everything above, and are joined first
};

} // namespace velmora::test
