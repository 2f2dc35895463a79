#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::test {

// An S3-compatible object store for one test: OpenStack Swift from Debian's packages, one replica
// of each ring on 127.0.0.1 in a temporary folder, its proxy with the s3api middleware and tempauth
// (one account "velmora", one user "publisher"), and a memcached of its own for tempauth's
// tokens. Every server runs as the current user at a free port and is stopped by the destructor.
class Swift {
  public:
    static constexpr char accessKey[] = "velmora:publisher"; // tempauth's account:user
    static constexpr char secretKey[] = "velmora-secret";

    // Why the store cannot start here (a package missing), for a test to skip with; nothing when
    // it can.
    [[nodiscard]] static std::optional<std::string> unavailable();

    // Writes the rings and the settings, starts every server and waits (at most 10 s each) until
    // the proxy answers. std::runtime_error, with the servers' logs, when one does not come up.
    Swift();
    ~Swift();
    Swift(const Swift&) = delete;
    Swift& operator=(const Swift&) = delete;

    // The S3 endpoint: "http://127.0.0.1:PORT".
    [[nodiscard]] std::string endpoint() const;
    // Makes the bucket, readable by anyone without a signature (a container read ACL of ".r:*").
    void bucket(std::string_view name) const;
    // The anonymous URL of the folder prefix ("" or "PATH/") of bucket: what a CDN in front reads.
    [[nodiscard]] std::string publicUrl(std::string_view bucket, std::string_view prefix) const;
    // The proxy's port.
    [[nodiscard]] int port() const noexcept { return proxyPort_; }

  private:
    std::string logs() const;

    std::filesystem::path folder_;
    int proxyPort_ = 0;
    int pids_[5] = {-1, -1, -1, -1, -1}; // memcached, account, container, object, proxy
};

} // namespace velmora::test

// Skips the current test, with the reason, when the object store cannot start here.
#define VELMORA_REQUIRE_SWIFT()                                                                    \
    if (const auto missing = ::velmora::test::Swift::unavailable())                                \
    GTEST_SKIP() << *missing
