#pragma once

#include "tests/support/nginx.h"

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

// What a server offers for its TLS, for the tests that the launcher's floor is its own whatever
// the system's OpenSSL configuration allows: servers on either side of it, one thing each.
struct Offer {
    const char* name;
    std::string extra; // the server's settings, as Nginx takes them
    Certificate certificate;
    bool refused; // below the floor
};

// TLS 1.2 and newer with a P-256 key signed with SHA-256, the one above the floor; TLS 1.0 only,
// TLS 1.1 only, a certificate signed with SHA-1, an RSA key of 1024 bits.
[[nodiscard]] const std::vector<Offer>& offers();

// lax_openssl.cnf beside this header, for OPENSSL_CONF: it lets every offer through, and the
// servers below the floor need it to start.
[[nodiscard]] std::filesystem::path laxOpenssl();

} // namespace velmora::test
