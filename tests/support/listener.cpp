#include "tests/support/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace velmora::test {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

Listener::Listener(Serve serve) : serve_(std::move(serve)) {
    listening_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listening_)
        fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0: the kernel's choice is free and stays ours, with no moment for another process to
    // take it.
    if (::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_.get(), 256) != 0 ||
        ::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("listen");
    port_ = ntohs(address.sin_port);
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0)
        fail("pipe2");
    wakeRead_.reset(ends[0]);
    wakeWrite_.reset(ends[1]);
    acceptor_ = std::thread([this] { accept(); });
}

Listener::~Listener() {
    stop();
    // Each thread ends once its serve() returns, which stop() has woken; joined outside the lock,
    // which a thread takes to say it is done.
    std::list<Connection> left;
    {
        const std::scoped_lock lock(mutex_);
        left.swap(connections_);
    }
    for (Connection& connection : left)
        connection.thread.join();
}

std::int64_t Listener::accepted() const {
    const std::scoped_lock lock(mutex_);
    return accepted_;
}

void Listener::stop() {
    {
        const std::scoped_lock lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        for (Connection& connection : connections_)
            if (connection.socket)
                ::shutdown(connection.socket.get(), SHUT_RDWR);
    }
    changed_.notify_all();
    const char byte = 0;
    while (::write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    acceptor_.join();
    listening_.reset();
}

bool Listener::stopping() const {
    const std::scoped_lock lock(mutex_);
    return stopping_;
}

bool Listener::pause(std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return stopping_; });
    return !stopping_;
}

void Listener::reap() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        // Done: its serve() has returned, so the join is immediate.
        it->thread.join();
        it = connections_.erase(it);
    }
}

void Listener::accept() {
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{listening_.get(), POLLIN, 0},
                                  pollfd{wakeRead_.get(), POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const int socket = ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue; // the client gave up before its turn: ECONNABORTED
        const std::scoped_lock lock(mutex_);
        reap();
        if (stopping_) {
            ::close(socket);
            return;
        }
        ++accepted_;
        Connection& connection = connections_.emplace_back();
        connection.socket.reset(socket);
        connection.thread = std::thread([this, &connection, socket] {
            serve_(socket);
            const std::scoped_lock done(mutex_);
            connection.socket.reset();
            connection.done = true;
        });
    }
}

} // namespace velmora::test
