#include "tests/support/relay.h"

#include "engine/base/descriptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <thread>

namespace velmora::test {

namespace {

// Copies from one socket to the other until either fails or from ends; then the end goes on to
// the other side (a half close), as TCP between the two would carry it.
void copy(int from, int to) {
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t put = 0; put < got;) {
            const ssize_t sent =
                ::send(to, buffer.data() + put, static_cast<std::size_t>(got - put), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0) {
                ::shutdown(from, SHUT_RD);
                return;
            }
            put += sent;
        }
    }
    ::shutdown(to, SHUT_WR);
}

// Resets a connected TCP socket at once, from any thread, without closing its descriptor (whose
// number its owner still holds): a connect to AF_UNSPEC disconnects it, which sends RST, and
// wakes whatever waits on it.
void disconnect(int socket) {
    sockaddr address{};
    address.sa_family = AF_UNSPEC;
    (void)::connect(socket, &address, sizeof address);
}

} // namespace

Relay::Relay(int target) : target_(target), listener_([this](int client) { serve(client); }) {}

Relay::~Relay() {
    listener_.stop();
    const std::scoped_lock lock(mutex_);
    closing_ = true;
    for (const Carried& carried : carried_) {
        disconnect(carried.client);
        disconnect(carried.server);
    }
}

std::string Relay::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void Relay::cut() {
    const std::scoped_lock lock(mutex_);
    for (const Carried& carried : carried_) {
        disconnect(carried.client);
        disconnect(carried.server);
    }
}

void Relay::refuse(int count) {
    const std::scoped_lock lock(mutex_);
    refuse_ = count;
}

void Relay::slowAccepts(int count, std::chrono::milliseconds delay) {
    const std::scoped_lock lock(mutex_);
    slowCount_ = count;
    slowDelay_ = delay;
}

void Relay::serve(int client) {
    std::chrono::milliseconds delay{0};
    {
        const std::scoped_lock lock(mutex_);
        if (refuse_ > 0) {
            --refuse_;
            // The listener's close of the socket is then a reset.
            const linger abrupt{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
            return;
        }
        if (slowCount_ > 0) {
            --slowCount_;
            delay = slowDelay_;
        }
    }
    if (delay.count() > 0 && !listener_.pause(delay))
        return;
    const Descriptor server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(target_));
    if (::connect(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return;
    // Each piece goes on as it came, as the line between the two ends would carry it; Nagle's
    // wait would hold the small ones.
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(server.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::list<Carried>::iterator entry;
    {
        const std::scoped_lock lock(mutex_);
        if (closing_)
            return;
        entry = carried_.insert(carried_.end(), Carried{client, server.get()});
    }
    {
        // One thread for each way, so that neither end waits on the other.
        std::jthread back([&] { copy(server.get(), client); });
        copy(client, server.get());
    }
    // Both ways ended: the descriptors may close, after which cut() must not see their numbers.
    const std::scoped_lock lock(mutex_);
    carried_.erase(entry);
}

} // namespace velmora::test
