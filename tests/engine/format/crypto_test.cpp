#include "engine/format/crypto.h"

#include "engine/errors/cause.h"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

namespace velmora {
namespace {

// OpenSSL's failure passes on as OpenSSL made it: to cause() it is another error, told by its own
// text.
TEST(CryptoError, isAnotherErrorToCauseWithItsOwnText) {
    const CryptoError error("EVP_PKEY_new_raw_public_key", 0);
    const Cause got = cause(std::make_exception_ptr(error));
    EXPECT_EQ(Cause::other, got.kind);
    EXPECT_EQ(std::optional<std::string>(error.what()), got.description);
}

} // namespace
} // namespace velmora
