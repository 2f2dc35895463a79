#include "engine/errors/cause.h"

#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/network.h"
#include "engine/errors/nospace.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace velmora {
namespace {

// The error that call throws.
template <typename Call> std::exception_ptr thrown(Call call) {
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(Cause, tellsEveryKindOfErrorApart) {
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
             const int unused = nlohmann::json::parse("[1]").at("build").get<int>();
             (void)unused;
         }),
         Cause::undecodable, std::nullopt},
        {"the file system", std::make_exception_ptr(io), Cause::other, io.what()},
        {"not a std::exception", std::make_exception_ptr(42), Cause::other, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(nullptr, c.error);
        const Cause got = cause(c.error);
        EXPECT_EQ(c.kind, got.kind);
        EXPECT_EQ(c.description, got.description);
    }
}

// What the texts read besides the kind: a system error's code and what it names, the no-space
// refusal's figure and folder.
TEST(Cause, carriesTheCodeThePathAndTheFigures) {
    const std::error_code readOnly(EROFS, std::generic_category());
    struct Case {
        const char* name;
        std::exception_ptr error;
        Cause::Kind kind;
        std::error_code code;
        std::filesystem::path path;
        std::optional<std::int64_t> missing;
        std::filesystem::path folder;
    };
    const Case cases[] = {
        {"the engine's POSIX error",
         thrown([] { throwErrno(EROFS, "/data/A/staging.vlm"); }),
         Cause::other,
         readOnly,
         "/data/A/staging.vlm",
         std::nullopt,
         {}},
        {"the standard library's filesystem_error: its first path",
         std::make_exception_ptr(
             std::filesystem::filesystem_error("cannot rename", "/data/x", "/data/y", readOnly)),
         Cause::other,
         readOnly,
         "/data/x",
         std::nullopt,
         {}},
        {"a system_error: the text it was raised with",
         std::make_exception_ptr(std::system_error(EIO, std::generic_category(), "spooled body")),
         Cause::other,
         std::error_code(EIO, std::generic_category()),
         "spooled body",
         std::nullopt,
         {}},
        {"a system_error without a text",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))),
         Cause::other,
         std::make_error_code(std::errc::io_error),
         {},
         std::nullopt,
         {}},
        {"not a system error",
         std::make_exception_ptr(std::runtime_error("/data: odd")),
         Cause::other,
         {},
         {},
         std::nullopt,
         {}},
        {"the check before a chunk",
         std::make_exception_ptr(NoSpace(123, "/data")),
         Cause::noSpace,
         {},
         {},
         123,
         "/data"},
        {"a write",
         std::make_exception_ptr(NoSpace(std::nullopt, "/data")),
         Cause::noSpace,
         {},
         {},
         std::nullopt,
         "/data"},
        {"a bare noSpace",
         std::make_exception_ptr(Failure(Failure::noSpace)),
         Cause::noSpace,
         {},
         {},
         std::nullopt,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Cause got = cause(c.error);
        EXPECT_EQ(c.kind, got.kind);
        EXPECT_EQ(c.code, got.code);
        EXPECT_EQ(c.path, got.path);
        EXPECT_EQ(c.missing, got.missing);
        EXPECT_EQ(c.folder, got.folder);
    }
}

TEST(Cause, theEnginesPosixErrorReadsAsASystemErrorWithItsPath) {
    // Caught as before, with the text the tools print unchanged.
    try {
        throwErrno(EACCES, "/data/active");
        ADD_FAILURE() << "returned";
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::error_code(EACCES, std::generic_category()), error.code());
        EXPECT_STREQ(std::system_error(EACCES, std::generic_category(), "/data/active").what(),
                     error.what());
    }
}

TEST(Cause, aNoSpaceIsTheFailureItWas) {
    try {
        throw NoSpace(1, "/data");
    } catch (const Failure& failure) {
        EXPECT_EQ(Failure::noSpace, failure.kind());
        EXPECT_STREQ("noSpace", failure.what());
    }
}

} // namespace
} // namespace velmora
