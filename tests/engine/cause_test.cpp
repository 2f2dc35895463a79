/*
 * Checks how cause() sorts errors into kinds and when it keeps a description. A table pairs each
 * error, made in place or caught by thrown() from a failing call, with what is expected of it, and
 * one loop compares them.
 */
#include "engine/errors/cause.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/net/download.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace velmora {
namespace {

// The error that call throws.
template <typename Call> std::exception_ptr thrown(Call call) {
    try {
        call();
    } catch (...) {
        // The pointer keeps the error alive after this handler ends, until cause() reads it.
        return std::current_exception();
    }
    return nullptr;
}

TEST(Cause, tellsEveryKindOfErrorApart) {
    // Serves as both the error and the source of its expected text, as the standard library
    // chooses the wording of what().
    const std::system_error io(ENOENT, std::generic_category(), "active");
    struct Case {
        const char* name;
        std::exception_ptr error;
        Cause::Kind kind;
        std::optional<std::string> description;
    };
    const Case cases[] = {
        {"verification", std::make_exception_ptr(Failure(Failure::verification)),
         Cause::verification, std::nullopt},
        {"obsolete", std::make_exception_ptr(Failure(Failure::obsolete)), Cause::obsolete,
         std::nullopt},
        {"noSpace", std::make_exception_ptr(Failure(Failure::noSpace)), Cause::noSpace,
         std::nullopt},
        {"offline", std::make_exception_ptr(Failure(Failure::offline)), Cause::offline,
         std::nullopt},
        {"busy", std::make_exception_ptr(Failure(Failure::busy)), Cause::busy, std::nullopt},
        {"a stop", std::make_exception_ptr(Cancelled()), Cause::cancelled, std::nullopt},
        {"a failed transfer", std::make_exception_ptr(NetworkError(7, "Couldn't connect")),
         Cause::network, std::nullopt},
        {"JSON that does not parse",
         thrown([] { const nlohmann::json unused = nlohmann::json::parse("{\"build\":"); }),
         Cause::undecodable, std::nullopt},
        {"JSON of the wrong shape", thrown([] {
             // The text parses, but as an array, so asking it for a key throws. A shape error must
             // give the same kind as a parse error.
             const int unused = nlohmann::json::parse("[1]").at("build").get<int>();
             (void)unused;
         }),
         Cause::undecodable, std::nullopt},
        {"the file system", std::make_exception_ptr(io), Cause::other, io.what()},
        {"OpenSSL", std::make_exception_ptr(CryptoError("EVP_PKEY_new_raw_public_key", 0)),
         Cause::other, CryptoError("EVP_PKEY_new_raw_public_key", 0).what()},
        {"not a std::exception", std::make_exception_ptr(42), Cause::other, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops the whole test if a call in the table threw nothing, before cause() gets a null
        // pointer.
        ASSERT_NE(nullptr, c.error);
        const Cause got = cause(c.error);
        EXPECT_EQ(c.kind, got.kind);
        EXPECT_EQ(c.description, got.description);
    }
}

} // namespace
} // namespace velmora
