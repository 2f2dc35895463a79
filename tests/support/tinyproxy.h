#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velmora::test {

// Debian's tinyproxy, started for one test on 127.0.0.1 at a free port, in the foreground with its
// configuration and log in its own temporary folder; it lets CONNECT reach only connectPort (the
// test's nginx). Stopped by the destructor.
class Tinyproxy {
  public:
    static constexpr char program[] = "/usr/bin/tinyproxy";

    [[nodiscard]] static bool available();

    // Starts the proxy and waits (at most 10 s) until its port accepts connections; throws
    // std::runtime_error, with its log, when it does not come up.
    explicit Tinyproxy(int connectPort);
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    // "http://127.0.0.1:PORT", for https_proxy.
    [[nodiscard]] std::string url() const;
    // How many CONNECT requests its log shows.
    [[nodiscard]] int connects() const;

  private:
    std::filesystem::path folder_;
    int port_ = 0;
    int pid_ = -1;
};

} // namespace velmora::test

// Skips the current test, with the reason, when tinyproxy is not installed.
#define VELMORA_REQUIRE_TINYPROXY()                                                                \
    if (!::velmora::test::Tinyproxy::available())                                                  \
    GTEST_SKIP() << ::velmora::test::Tinyproxy::program                                            \
                 << " is not installed (apt-get install tinyproxy)"
