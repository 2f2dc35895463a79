/*
 * Turns errors into Cause values with cause() and checks the fields that come out. The first three
 * tests run tables in which a row holds an error and the fields expected of it. Most errors are
 * made in place, some are caught from a real throw by thrown(), and the two game endings need
 * child processes that are waited for before their rows are built. The remaining checks catch the
 * engine's errors by a base class, to show that handlers for the base still match.
 */
#include "engine/errors/cause.h"

#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/exited.h"
#include "engine/errors/failure.h"
#include "engine/errors/network.h"
#include "engine/errors/nokey.h"
#include "engine/errors/nospace.h"
#include "engine/errors/refused.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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
        // An exception_ptr shares ownership of the error, so a row can hold it long after this
        // handler has ended.
        return std::current_exception();
    }
    // Reached when the call threw nothing. The first table's loop checks for this null.
    return nullptr;
}

TEST(Cause, tellsEveryKindOfErrorApart) {
    // The file system row takes its error and its expected description from this one object, so
    // the test does not depend on the library's wording of what().
    const std::system_error io(ENOENT, std::generic_category(), "active");
    struct Case {
        const char* name;
        std::exception_ptr error;
        Cause::Kind kind;
        std::optional<std::string> description;
    };
    // Rows of a kind other than Cause::other expect no description. Cause::other carries the text
    // of what(), and a thrown int such as 42 has none, so its description is empty too.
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
             // Parsing succeeds here and gives an array. It is the lookup by key that throws, a
             // different exception from the row above, yet the kind must be the same.
             const int unused = nlohmann::json::parse("[1]").at("build").get<int>();
             (void)unused;
         }),
         Cause::undecodable, std::nullopt},
        {"the file system", std::make_exception_ptr(io), Cause::other, io.what()},
        {"not a std::exception", std::make_exception_ptr(42), Cause::other, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT leaves the whole test, not just this row, so cause() is not handed a null
        // pointer.
        ASSERT_NE(nullptr, c.error);
        const Cause got = cause(c.error);
        EXPECT_EQ(c.kind, got.kind);
        EXPECT_EQ(c.description, got.description);
    }
}

// What the texts read besides the kind: a system error's code and what it names, the no-space
// refusal's figure and folder.
TEST(Cause, carriesTheCodeThePathAndTheFigures) {
    // Error codes are equal only if their categories match too, so the generic category here is
    // part of what is expected.
    const std::error_code readOnly(EROFS, std::generic_category());
    struct Case {
        const char* name;
        std::exception_ptr error;
        Cause::Kind kind;
        std::error_code code;
        std::filesystem::path path;
        // Empty when the error gives no figure, which is not the same as a figure of 0.
        std::optional<std::int64_t> missing;
        std::filesystem::path folder;
    };
    // The path comes from different places: the argument of throwErrno(), the first of a
    // filesystem_error's two paths, or the bare text given to a system_error, "spooled body"
    // without the library's message for EIO. The runtime_error's text begins like a path, but it
    // is no system error, so path stays empty. NoSpace sets folder instead and leaves path and
    // code empty.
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
        // For rows with an empty code this expects a default error_code, which is 0 in the system
        // category; a 0 of the generic category would not be equal.
        EXPECT_EQ(c.code, got.code);
        EXPECT_EQ(c.path, got.path);
        EXPECT_EQ(c.missing, got.missing);
        EXPECT_EQ(c.folder, got.folder);
    }
}

// What the texts need to give each reason: curl's code and what it said of a certificate or of
// the certificates to trust, the status and the file of a refused answer, the key file that
// holds no key, and how the game ended.
TEST(Cause, carriesWhatEachReasonIsToldBy) {
    // A number that does not apply is expected as 0, and a path that does not apply as empty.
    struct Case {
        const char* name;
        std::exception_ptr error;
        Cause::Kind kind;
        std::filesystem::path path;
        int curl;
        long certificate;
        long status;
        // Optional, unlike the numbers above, because 0 is a real exit status and must differ from
        // a game that did not exit by itself.
        std::optional<int> exitStatus;
        std::optional<int> signal;
    };
    // Wait statuses as waitpid() makes them: an exit with 3, and an end by SIGABRT.
    int exited = 0;
    int signalled = 0;
    for (int* status : {&exited, &signalled}) {
        const pid_t child = ::fork();
        // The child must end inside this block. If it went on, it would run the rest of the tests
        // as a second process, and an ordinary exit() could write out buffered output copied from
        // the parent.
        if (child == 0) {
            if (status == &signalled) {
                // A handler set in the parent is inherited through fork(). With the default action
                // back, raise() ends this child by the signal, and only the other child gets to
                // the exit with 3.
                std::signal(SIGABRT, SIG_DFL);
                std::raise(SIGABRT);
            }
            ::_exit(3);
        }
        // Waits for this very child and stores its raw status in the variable the loop points to.
        // Both must be filled before the table below, which builds its Exited errors from them.
        ASSERT_EQ(child, ::waitpid(child, status, 0));
    }
    const std::optional<int> none;
    // For example, NetworkError(60, ..., 10) gives curl 60 and certificate 10 without a path,
    // while the one with 77 gives a path and leaves certificate 0. Refused is offline even with
    // status 0, where the path still names the file. The raw wait statuses come apart into exit
    // status 3 without a signal, and SIGABRT without an exit status.
    const Case cases[] = {
        {"a certificate refused",
         std::make_exception_ptr(NetworkError(60, "SSL certificate problem", 10)),
         Cause::network,
         {},
         60,
         10,
         0,
         none,
         none},
        {"certificates to trust unread",
         std::make_exception_ptr(NetworkError(77, "error setting", 0, "/etc/ca.pem")),
         Cause::network, "/etc/ca.pem", 77, 0, 0, none, none},
        {"a channel without a build", std::make_exception_ptr(Refused(404, "current.vlm")),
         Cause::offline, "current.vlm", 0, 0, 404, none, none},
        {"a body too long", std::make_exception_ptr(Refused(0, "objects/ab")), Cause::offline,
         "objects/ab", 0, 0, 0, none, none},
        {"a key file without a key", std::make_exception_ptr(NoKey("/keys/publisher.txt")),
         Cause::verification, "/keys/publisher.txt", 0, 0, 0, none, none},
        {"a game that exited",
         std::make_exception_ptr(Exited(exited)),
         Cause::exited,
         {},
         0,
         0,
         0,
         3,
         none},
        {"a game that was killed",
         std::make_exception_ptr(Exited(signalled)),
         Cause::exited,
         {},
         0,
         0,
         0,
         none,
         SIGABRT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Cause got = cause(c.error);
        EXPECT_EQ(c.kind, got.kind);
        EXPECT_EQ(c.path, got.path);
        EXPECT_EQ(c.curl, got.curl);
        EXPECT_EQ(c.certificate, got.certificate);
        EXPECT_EQ(c.status, got.status);
        EXPECT_EQ(c.exitStatus, got.exitStatus);
        EXPECT_EQ(c.signal, got.signal);
    }
    // The refusals are still the Failures they were, for whoever catches those.
    try {
        // If Refused did not derive from Failure, it would pass this handler and googletest would
        // fail the test.
        throw Refused(404, "current.vlm");
    } catch (const Failure& failure) {
        EXPECT_EQ(Failure::offline, failure.kind());
    }
    // NoKey has a kind of its own to keep: verification, where Refused is offline.
    try {
        throw NoKey("publisher.txt");
    } catch (const Failure& failure) {
        EXPECT_EQ(Failure::verification, failure.kind());
    }
}

TEST(Cause, theEnginesPosixErrorReadsAsASystemErrorWithItsPath) {
    // Caught as before, with the text the tools print unchanged.
    try {
        throwErrno(EACCES, "/data/active");
        // Without this line the test would pass if throwErrno() returned, as no expectation would
        // run.
        ADD_FAILURE() << "returned";
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::error_code(EACCES, std::generic_category()), error.code());
        // Builds the expected text with the library's own constructor, so the two agree whatever
        // wording the library uses for EACCES.
        EXPECT_STREQ(std::system_error(EACCES, std::generic_category(), "/data/active").what(),
                     error.what());
    }
}

TEST(Cause, aNoSpaceIsTheFailureItWas) {
    try {
        throw NoSpace(1, "/data");
    } catch (const Failure& failure) {
        EXPECT_EQ(Failure::noSpace, failure.kind());
        // The figure and the folder stay out of what(), which is the bare name of the kind.
        EXPECT_STREQ("noSpace", failure.what());
    }
}

} // namespace
} // namespace velmora
