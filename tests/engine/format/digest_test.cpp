/*
 * Checks digest() against the SHA-256 of no bytes and of "abc", written as 64 lowercase
 * hexadecimal digits.
 */
#include "engine/format/digest.h"

#include "engine/base/bytes.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Store, digestIsLowercaseSha256) {
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", digest({}));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              digest(bytes("abc")));
}

} // namespace
} // namespace velmora
