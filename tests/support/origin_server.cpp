#include "tests/support/origin_server.h"

#include "engine/net/download.h"
#include "tests/support/files.h"
#include "tests/support/local.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace velmora::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool sendAll(int socket, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// A request's head, up to its blank line; nothing when the peer closed, timed out or sent more
// than a head can be.
std::optional<std::string> head(int socket) {
    std::string text;
    std::array<char, 4096> buffer{};
    while (text.find("\r\n\r\n") == std::string::npos) {
        if (text.size() > 65536)
            return std::nullopt;
        const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Sends a body in the framing of the answer: as it is, or as chunks of HTTP/1.1.
class Framed {
  public:
    Framed(int socket, bool chunked) : socket_(socket), chunked_(chunked) {}
    [[nodiscard]] bool send(std::string_view piece) const {
        if (piece.empty())
            return true;
        if (!chunked_)
            return sendAll(socket_, piece);
        char size[32];
        const int length = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return sendAll(socket_, std::string_view(size, static_cast<std::size_t>(length))) &&
               sendAll(socket_, piece) && sendAll(socket_, "\r\n");
    }
    [[nodiscard]] bool end() const { return !chunked_ || sendAll(socket_, "0\r\n\r\n"); }

  private:
    int socket_;
    bool chunked_;
};

// Waits (at most a few seconds) until the kernel has handed everything sent on socket to the
// peer's, so that a reset after it does not discard those bytes unsent.
void drain(int socket) {
    const auto limit = Clock::now() + std::chrono::seconds(5);
    for (int pending = 1; Clock::now() < limit;) {
        if (::ioctl(socket, SIOCOUTQ, &pending) != 0 || pending == 0)
            return;
        ::poll(nullptr, 0, 1);
    }
}

// Whether the peer has closed its end (or the socket failed): checked without waiting longer
// than wait.
bool gone(int socket, std::chrono::milliseconds wait) {
    pollfd fd{socket, POLLIN | POLLRDHUP, 0};
    if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0)
        return false;
    if ((fd.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0)
        return true;
    // Anything the peer sends meanwhile (it sends nothing while waiting for an answer) is read
    // and dropped; an end of stream is the peer gone.
    std::array<char, 4096> buffer{};
    return ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT) == 0;
}

} // namespace

OriginServer::OriginServer(fs::path folder)
    : folder_(std::move(folder)), listener_([this](int socket) { serve(socket); }) {}

std::string OriginServer::location(std::string_view prefix) const {
    const std::string seconds = std::to_string(2 * limit.count()) + "s";
    return "        location " + std::string(prefix) + " {\n" +
           "            proxy_pass http://127.0.0.1:" + std::to_string(port()) + "/;\n" +
           "            proxy_http_version 1.1;\n"
           "            proxy_buffering off;\n"
           "            proxy_next_upstream off;\n"
           "            proxy_read_timeout " +
           seconds + ";\n" + "            proxy_send_timeout " + seconds + ";\n" + "        }\n";
}

void OriginServer::set(std::string name, Fault fault) {
    const std::scoped_lock lock(mutex_);
    rules_[std::move(name)] = Rule{std::move(fault), {}};
}

void OriginServer::clear() {
    const std::scoped_lock lock(mutex_);
    rules_.clear();
    slowCount_ = 0;
}

void OriginServer::slowAccepts(int count, std::chrono::milliseconds delay) {
    const std::scoped_lock lock(mutex_);
    slowCount_ = count;
    slowDelay_ = delay;
}

std::map<std::string, std::int64_t> OriginServer::requests() const {
    const std::scoped_lock lock(mutex_);
    return requests_;
}

std::int64_t OriginServer::requests(std::string_view name) const {
    const std::scoped_lock lock(mutex_);
    const auto found = requests_.find(std::string(name));
    return found == requests_.end() ? 0 : found->second;
}

std::optional<Clock::time_point> OriginServer::faulted(std::string_view name) const {
    const std::scoped_lock lock(mutex_);
    const auto found = faulted_.find(std::string(name));
    if (found == faulted_.end())
        return std::nullopt;
    return found->second;
}

Fault OriginServer::fault(const std::string& name) {
    const std::scoped_lock lock(mutex_);
    ++requests_[name];
    auto rule = rules_.find(name);
    if (rule == rules_.end()) {
        // The deepest folder rule that holds the name.
        std::size_t longest = 0;
        for (auto it = rules_.begin(); it != rules_.end(); ++it)
            if (it->first.ends_with('/') && name.starts_with(it->first) &&
                it->first.size() > longest) {
                rule = it;
                longest = it->first.size();
            }
    }
    if (rule == rules_.end())
        return {};
    int& applied = rule->second.applied[name];
    if (rule->second.fault.times >= 0 && applied >= rule->second.fault.times)
        return {};
    ++applied;
    return rule->second.fault;
}

void OriginServer::mark(const std::string& name) {
    const std::scoped_lock lock(mutex_);
    faulted_[name] = Clock::now();
}

void OriginServer::serve(int socket) {
    // No read or write of ours holds the thread longer than the limit.
    const timeval bound{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    // The head and the body go in separate sends: without this, Nagle's wait for the peer's
    // delayed acknowledgement would hold every answer 40 ms.
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::chrono::milliseconds delay{0};
    {
        const std::scoped_lock lock(mutex_);
        if (slowCount_ > 0) {
            --slowCount_;
            delay = slowDelay_;
        }
    }
    if (delay.count() > 0 && !listener_.pause(delay))
        return;
    for (;;) {
        const std::optional<std::string> request = head(socket);
        if (!request || listener_.stopping())
            return;
        // "GET /NAME HTTP/1.1": NAME is the channel's name of the file.
        const std::size_t space = request->find(' ');
        const std::size_t end = request->find(' ', space + 1);
        if (space == std::string::npos || end == std::string::npos)
            return;
        std::string target = request->substr(space + 1, end - space - 1);
        target = target.substr(0, target.find('?'));
        const std::string name = target.starts_with('/') ? target.substr(1) : target;
        const bool closing = lower(*request).find("\r\nconnection: close") != std::string::npos;
        if (!answer(socket, name, fault(name)) || closing)
            return;
    }
}

bool OriginServer::answer(int socket, const std::string& name, const Fault& fault) {
    using Kind = Fault::Kind;
    const auto simple = [&](int status, std::string_view extra, std::string_view text) {
        (void)sendAll(socket, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
                                  std::string(extra) +
                                  "Content-Length: " + std::to_string(text.size()) +
                                  "\r\nContent-Type: text/plain\r\n\r\n" + std::string(text));
    };
    // Waits for the fault's condition, then marks it and runs what goes with it; false when the
    // peer went away or the origin stops meanwhile.
    const auto arrive = [&] {
        if (fault.when) {
            const auto deadline = Clock::now() + limit;
            while (!fault.when()) {
                if (listener_.stopping() || Clock::now() > deadline)
                    return false;
                if (gone(socket, std::chrono::milliseconds(2)))
                    return false;
            }
        }
        mark(name);
        if (fault.then)
            fault.then();
        return true;
    };
    const auto hold = [&] {
        const auto deadline = Clock::now() + limit;
        while (!listener_.stopping() && Clock::now() < deadline &&
               !gone(socket, std::chrono::milliseconds(100))) {
        }
    };
    const auto reset = [&] {
        const linger abrupt{1, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    };

    const bool valid = !name.empty() && name.find("..") == std::string::npos;
    if (fault.kind == Kind::status) {
        if (!arrive())
            return false;
        simple(fault.status, {}, "status " + std::to_string(fault.status) + "\n");
        return true;
    }
    if (fault.kind == Kind::redirect) {
        if (!arrive())
            return false;
        simple(302, "Location: /" + name + "?moved\r\n", {});
        return true;
    }
    if ((fault.kind == Kind::reset || fault.kind == Kind::stall) && fault.after < 0) {
        if (!arrive())
            return false;
        if (fault.kind == Kind::reset)
            reset();
        else
            hold();
        return false;
    }
    std::string body;
    if (valid && fs::is_regular_file(folder_ / name)) {
        body = slurp(folder_ / name);
    } else if (fault.kind != Kind::oversized) {
        simple(404, {}, "not found\n");
        return true;
    }
    if (fault.kind == Kind::wrong && !body.empty()) {
        const std::size_t at =
            fault.after < 0 ? body.size() / 2
                            : std::min(static_cast<std::size_t>(fault.after), body.size() - 1);
        body[at] = static_cast<char>(body[at] ^ 0x20);
    }
    if (fault.kind == Kind::oversized && static_cast<std::int64_t>(body.size()) <= bodyLimit)
        body += pattern(bodyLimit + 1 - static_cast<std::int64_t>(body.size()), 77);

    std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (fault.framing == Fault::Framing::length)
        headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    else if (fault.framing == Fault::Framing::chunked)
        headers += "Transfer-Encoding: chunked\r\n";
    else
        headers += "Connection: close\r\n";
    if (!sendAll(socket, headers + "\r\n"))
        return false;
    const Framed out(socket, fault.framing == Fault::Framing::chunked);
    const std::string_view all(body);

    if (fault.kind == Kind::reset || fault.kind == Kind::stall || fault.kind == Kind::truncated) {
        const std::size_t sent = std::min(static_cast<std::size_t>(fault.after), all.size());
        if (!out.send(all.substr(0, sent)))
            return false;
        if (fault.kind == Kind::reset)
            drain(socket);
        if (!arrive())
            return false;
        if (fault.kind == Kind::reset)
            reset();
        else if (fault.kind == Kind::stall)
            hold();
        else
            ::shutdown(socket, SHUT_WR);
        return false;
    }
    if (!arrive())
        return false;
    // A trickle sends a piece every 20 ms; anything else as fast as the peer takes it.
    const bool slow = fault.kind == Kind::trickle;
    const auto piece =
        slow ? static_cast<std::size_t>(std::max<std::int64_t>(1, fault.rate / 50)) : 65536;
    for (std::size_t at = 0; at < all.size(); at += piece)
        if (!out.send(all.substr(at, piece)) ||
            (slow && !listener_.pause(std::chrono::milliseconds(20))))
            return false;
    return out.end() && fault.framing != Fault::Framing::close;
}

} // namespace velmora::test
