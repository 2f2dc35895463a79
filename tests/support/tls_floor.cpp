/*
 * Holds the table of TLS offers, in which each refused row departs from the first in one respect
 * only, so a refusal has a single cause.
 */
#include "tests/support/tls_floor.h"

namespace velmora::test {

const std::vector<Offer>& offers() {
    // Built at the first call and kept until the program ends, so references to it stay valid.
    static const std::vector<Offer> all = {
        {"TLS 1.2 and newer, P-256, SHA-256", "", {}, false},
        {"TLS 1.0 only", "ssl_protocols TLSv1;", {}, true},
        {"TLS 1.1 only", "ssl_protocols TLSv1.1;", {}, true},
        {"a certificate signed with SHA-1", "", {"ec", "sha1", {}}, true},
        {"an RSA key of 1024 bits", "", {"rsa:1024", "sha256", {}}, true},
    };
    return all;
}

std::filesystem::path laxOpenssl() {
    return VELMORA_TEST_SUPPORT "/lax_openssl.cnf";
}

} // namespace velmora::test
