#pragma once

#include "engine/base/descriptor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velmora::test {

// A TCP listener on 127.0.0.1, at a port the kernel picks, that serves each connection it accepts
// on a thread of its own: the servers of our own that the tests put beside nginx (OriginServer,
// Relay).
//
// Every thread it starts ends: stop() closes the listening socket and shuts down the socket of
// every connection still being served, so that a thread blocked on it wakes, and pause() returns
// early once stop() has begun. Threads of connections that ended are joined as new ones come, so
// a long run does not pile them up.
class Listener {
  public:
    // Serves one accepted connection (a blocking socket) on its own thread; the listener closes
    // the socket when serve returns. A serve that set SO_LINGER to zero first makes that close a
    // reset. Must return soon after stopping() turns true.
    using Serve = std::function<void(int socket)>;

    // Listens at once; std::system_error when it cannot.
    explicit Listener(Serve serve);
    ~Listener(); // stop(), then joins every thread
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] int port() const noexcept { return port_; }
    // Connections accepted so far.
    [[nodiscard]] std::int64_t accepted() const;

    // Stops accepting and shuts down every connection's socket; then every thread ends on its
    // own. Any thread but a connection's own; more than once is the same as once.
    void stop();
    [[nodiscard]] bool stopping() const;
    // Waits for wait, or less when stop() begins meanwhile; returns !stopping().
    bool pause(std::chrono::milliseconds wait) const;

  private:
    struct Connection {
        Descriptor socket; // closed under mutex_, so that stop() never shuts down a reused number
        bool done = false;
        std::thread thread;
    };

    void accept();
    void reap(); // under mutex_

    Serve serve_;
    Descriptor listening_;
    Descriptor wakeRead_, wakeWrite_; // a pipe: a byte in it ends the accepting thread's poll
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::int64_t accepted_ = 0;
    std::list<Connection> connections_;
    std::thread acceptor_; // last: it starts once everything above is made
};

} // namespace velmora::test
