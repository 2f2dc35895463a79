#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// The certificate of a test's server, and its CA: made for the server by scripts/tls.sh with
// the key and digest given (for the tests of what a client refuses), or, when folder is given,
// the ca.pem, server.pem and server.key that tls.sh made there before.
struct Certificate {
    std::string key = "ec";        // "ec" (P-256) or "rsa:BITS"
    std::string digest = "sha256"; // of the CA's signature on the server's certificate
    std::filesystem::path folder;
};

// Debian's nginx, started for one test on 127.0.0.1 at a free port, over HTTPS with a throwaway
// CA made on the spot (server certificate for the IP address 127.0.0.1). It runs in the
// foreground as the current user with every path (pid, logs, temp folders) in its own temporary
// folder, and is stopped by the destructor.
//
// Locations served:
//   /macos/    the channel folder given to the constructor (current.vlm, objects/...)
//   /files/    files(): a folder the test fills (bodies of exact sizes)
//   /unsized/  files() again, without Content-Length (the body is sent chunked)
//   /drip/     files() again, at 16 KiB/s (transfers that are under way for a long time)
//   /moved/X   a 302 redirect to /files/X
// plus any locations (or other settings of the server) passed as extra, in which "@CHANNEL@" and
// "@FILES@" stand for the two folders' absolute paths, and any settings of the http block passed
// as http (a proxy_cache_path), in which "@DIR@" stands for the server's own temporary folder.
//
// Every request is logged once it ends; requests() counts them by path.
class Nginx {
  public:
    static constexpr char program[] = "/usr/sbin/nginx";

    // Whether nginx is installed; a test skips without it (see VELMORA_REQUIRE_NGINX).
    [[nodiscard]] static bool available();

    // Starts the server and waits (at most 10 s) until its port accepts connections. Throws
    // std::runtime_error, with nginx's error log, when it does not come up. http2: the server
    // offers HTTP/2 beside HTTP/1.1, as a channel's CDN does; without it clients get HTTP/1.1.
    explicit Nginx(std::filesystem::path channel, std::string extra = {}, bool http2 = false,
                   const Certificate& certificate = {}, std::string http = {});
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    [[nodiscard]] int port() const noexcept { return port_; }
    // "https://127.0.0.1:PORT" followed by path.
    [[nodiscard]] std::string url(std::string_view path) const;
    // The channel's base URL, "https://127.0.0.1:PORT/macos/".
    [[nodiscard]] std::string base() const { return url("/macos/"); }
    // The CA certificate (PEM) that signed the server's certificate.
    [[nodiscard]] const std::filesystem::path& ca() const noexcept { return ca_; }
    [[nodiscard]] const std::filesystem::path& files() const noexcept { return files_; }

    // One logged request.
    struct Request {
        std::string path;            // as asked, e.g. "/macos/current.vlm"
        int status = 0;              // 499 when the client went away before the answer
        std::int64_t bytes = 0;      // body bytes sent
        std::int64_t connection = 0; // the server's serial number of the connection it came on
        std::string protocol;        // "HTTP/1.1", "HTTP/2.0"
    };

    // All requests logged so far, in order.
    [[nodiscard]] std::vector<Request> log() const;
    // How many logged requests asked for exactly this path.
    [[nodiscard]] std::int64_t requests(std::string_view path) const;
    // How many logged requests asked for a path beginning with prefix.
    [[nodiscard]] std::int64_t requestsUnder(std::string_view prefix) const;

  private:
    std::filesystem::path folder_;
    std::filesystem::path files_;
    std::filesystem::path ca_;
    int port_ = 0;
    int pid_ = -1;
};

} // namespace velmora::test

// Skips the current test, with the reason, when nginx is not installed.
#define VELMORA_REQUIRE_NGINX()                                                                    \
    if (!::velmora::test::Nginx::available())                                                      \
    GTEST_SKIP() << ::velmora::test::Nginx::program << " is not installed (apt-get install nginx)"
