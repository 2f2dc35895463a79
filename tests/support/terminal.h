#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace velmora::test {

// A pseudo-terminal for what a tool draws: the tool's side as a stream, and what was written to
// it read back from the other side; both sides are closed when it goes.
class Terminal {
  public:
    Terminal() {
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        stream_ = ::fdopen(slave, "w");
        if (stream_ == nullptr) {
            const int error = errno;
            ::close(slave);
            ::close(master_);
            throw std::system_error(error, std::generic_category(), "fdopen");
        }
    }
    ~Terminal() {
        std::fclose(stream_);
        ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The tool's side.
    [[nodiscard]] std::FILE* stream() const { return stream_; }

    // Everything written to the tool's side since the last drain, waiting at most a second for
    // the first byte. The terminal writes each line feed as carriage return and line feed.
    [[nodiscard]] std::string drain() const {
        std::string text;
        pollfd ready{master_, POLLIN, 0};
        int timeout = 1000;
        while (::poll(&ready, 1, timeout) > 0) {
            char buffer[4096];
            const ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
            timeout = 50;
        }
        return text;
    }

  private:
    int master_ = -1;
    std::FILE* stream_ = nullptr;
};

} // namespace velmora::test
