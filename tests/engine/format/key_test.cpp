/*
 * Gives publisherKey() the contents of key files and sorts each outcome into one variant: the
 * decoded bytes, the kind of a Failure, or the errno of a system_error. One comparison per row
 * then covers success and both ways to fail.
 */
#include "engine/format/key.h"

#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace velmora {
namespace {

TEST(PublisherKey, decodesTheTrimmedTextAndRefusesTheRest) {
    const test::Signer signer;
    const std::string key = signer.publicText();
    const Bytes raw = signer.publicKey();
    struct Case {
        const char* name;
        std::string content;
        // The key's bytes, a Failure kind, or an errno of std::system_error.
        std::variant<Bytes, Failure::Kind, int> expected;
    };
    // The length of the key is not judged here: "AAAA" yields three zero bytes and empty text
    // yields none. A byte-order mark is dropped only at the very start. Bytes that are not UTF-8
    // give EILSEQ even at the ends, where white space would be trimmed, while valid text that is
    // not base64 gives verification.
    const std::vector<Case> cases = {
        {"plain", key, raw},
        {"an editor's white space at both ends", " \t" + key + " \r\n\n\f\v", raw},
        {"a byte-order mark first", "\xef\xbb\xbf" + key + "\n", raw},
        {"a byte-order mark after white space", " \xef\xbb\xbf" + key, Failure::verification},
        {"Unicode white space at both ends", "\u00a0\u3000" + key + "\u2028\u0085", raw},
        {"too short for a key: the Updater's to refuse", "AAAA", Bytes(3)},
        {"a line break inside", key.substr(0, 20) + "\n" + key.substr(20), Failure::verification},
        {"no padding", key.substr(0, 43), Failure::verification},
        {"not base64", "not a key", Failure::verification},
        {"empty: no bytes, for the Updater to refuse", "", Bytes()},
        {"only white space", " \n", Bytes()},
        {"not UTF-8", key + "\xff", EILSEQ},
        {"not UTF-8 in the white space", "\xc0\xa0" + key, EILSEQ},
        {"an encoded surrogate", key + "\xed\xa0\x80", EILSEQ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::variant<Bytes, Failure::Kind, int> got;
        try {
            got = publisherKey(bytes(c.content), "publisher.txt");
        } catch (const Failure& failure) {
            got = failure.kind();
        } catch (const std::system_error& error) {
            got = error.code().value();
            // The second argument must appear in the message, so that it tells which file was bad.
            EXPECT_NE(std::string(error.what()).find("publisher.txt"), std::string::npos);
        }
        // Variants are equal only if they hold the same alternative, so an errno cannot pass for a
        // kind with the same number.
        EXPECT_EQ(c.expected, got);
    }
}

} // namespace
} // namespace velmora
