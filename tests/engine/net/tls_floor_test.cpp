#include "engine/errors/network.h"
#include "engine/net/channel.h"
#include "tests/engine/net/fetched.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/tls_floor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace velmora {
namespace {

// This program runs under the lax OpenSSL configuration (its tests are registered with
// OPENSSL_CONF naming it), which every process loads when it starts: the floor for TLS is the
// launcher's own all the same, on both roads it fetches by and however its bundle is given.
TEST(TlsFloor, refusesEveryServerBelowItWhateverTheSystemAllows) {
    VELMORA_REQUIRE_NGINX();
    const char* configuration = std::getenv("OPENSSL_CONF");
    if (configuration == nullptr || configuration != test::laxOpenssl())
        GTEST_SKIP() << "runs with OPENSSL_CONF=" << test::laxOpenssl().string();
    for (const test::Offer& offer : test::offers()) {
        const test::TempDir channelFolder;
        const test::Nginx server(channelFolder.path(), offer.extra, false, offer.certificate);
        test::write(server.files() / "small", "the theatre at night\n");
        for (const bool asText : {false, true})
            for (const test::Road road : {test::Road::download, test::Road::window}) {
                SCOPED_TRACE(std::string(offer.name) + ", " + test::nameOf(road) +
                             (asText ? ", the bundle as text" : ", the bundle's file"));
                Channel channel = Channel::at(server.url("/files/"));
                if (asText)
                    channel.caText = test::slurp(server.ca());
                else
                    channel.ca = server.ca();
                try {
                    EXPECT_EQ(text(test::fetched(road, channel, "small")),
                              "the theatre at night\n");
                    EXPECT_FALSE(offer.refused);
                } catch (const NetworkError& error) {
                    EXPECT_TRUE(offer.refused) << error.what();
                }
            }
    }
}

} // namespace
} // namespace velmora
