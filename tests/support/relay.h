#pragma once

#include "tests/support/listener.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::test {

// A TCP relay of our own on 127.0.0.1 in front of a server's port (nginx's): each connection it
// accepts is carried to the server byte for byte, TLS and all, so that a test can break the
// client's connections themselves: reset every one at once with streams in flight, reset a new
// one before its first byte, or be slow to take one. The destructor resets whatever it still
// carries and joins every thread.
class Relay {
  public:
    explicit Relay(int target);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    [[nodiscard]] int port() const noexcept { return listener_.port(); }
    // "https://127.0.0.1:PORT" followed by path: the server's address, through the relay.
    [[nodiscard]] std::string url(std::string_view path) const;

    // Resets (RST) both ends of every connection carried now: the client's as a line cut off
    // would, and the server's, which then ends its side. Any thread; Fault::then may call it.
    void cut();
    // The next count connections are reset as soon as they are accepted, before any byte.
    void refuse(int count);
    // The next count connections wait delay before anything is carried, as a busy server's
    // accept would; the client's connect has already succeeded, its TLS handshake waits.
    void slowAccepts(int count, std::chrono::milliseconds delay);
    // Connections accepted so far.
    [[nodiscard]] std::int64_t connections() const { return listener_.accepted(); }

  private:
    struct Carried {
        int client = -1;
        int server = -1;
    };

    void serve(int client);

    const int target_;
    mutable std::mutex mutex_;
    std::list<Carried> carried_; // the sockets of each connection, while both are open
    bool closing_ = false;
    int refuse_ = 0;
    int slowCount_ = 0;
    std::chrono::milliseconds slowDelay_{0};
    Listener listener_; // last: its threads use everything above, and are joined first
};

} // namespace velmora::test
