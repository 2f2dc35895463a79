#pragma once

#include "tests/support/files.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// The system's store of trusted certificates replaced, for as long as the object lives, by one
// that holds only the given CA certificates (PEM files): the folder where libcurl and OpenSSL look
// by default, /etc/ssl/certs, with its ca-certificates.crt and each certificate under the hashed
// name OpenSSL looks up, as Debian's ca-certificates lays it out. The folder is bind-mounted in a
// mount namespace of the calling thread's own, so nothing else on the machine sees it: only this
// thread, and the threads and programs it starts from then on (a server, a tool under test). The
// destructor unmounts it; the thread stays in its own namespace, which then looks as the
// machine's. Needs root: when it cannot be had, mounted() is false and reason() says why, for the
// test to skip.
class SystemStore {
  public:
    static constexpr char folder[] = "/etc/ssl/certs";

    explicit SystemStore(const std::vector<std::filesystem::path>& certificates);
    ~SystemStore();
    SystemStore(const SystemStore&) = delete;
    SystemStore& operator=(const SystemStore&) = delete;

    [[nodiscard]] bool mounted() const noexcept { return mounted_; }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

  private:
    TempDir dir_;
    bool mounted_ = false;
    std::string reason_;
};

// A CA certificate of its own (PEM, a fresh P-256 key) with the common name name, which signed
// nothing: the root a bundle holds when it trusts none of a test's servers. name must not be
// scripts/tls.sh's "Velmora local CA": OpenSSL looks for a certificate's issuer by name, and
// would look no further than a trusted root of that name. Written to folder/file; returns its
// path.
[[nodiscard]] std::filesystem::path authority(const std::filesystem::path& folder,
                                              std::string_view name);

} // namespace velmora::test

// Skips the test, with the reason, when store could not be mounted.
#define VELMORA_REQUIRE_SYSTEM_STORE(store)                                                        \
    if (!(store).mounted())                                                                        \
    GTEST_SKIP() << "cannot replace " << ::velmora::test::SystemStore::folder << ": "              \
                 << (store).reason()
