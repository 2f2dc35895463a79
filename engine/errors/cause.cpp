/*
 * Sorts a caught error into a Cause by rethrowing it and letting the first matching handler copy
 * out what that type carries. Failure's subclasses yield extra details, a plain Failure only its
 * kind through kindOf(), and an unrecognised error ends as other, with its text if it is a
 * std::exception. of() starts each result with the default fields, so a branch sets only what its
 * error supplies.
 */
#include "engine/errors/cause.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/exited.h"
#include "engine/errors/failure.h"
#include "engine/errors/network.h"
#include "engine/errors/nokey.h"
#include "engine/errors/nospace.h"
#include "engine/errors/refused.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cassert>
#include <string_view>

namespace velmora {

namespace {

Cause::Kind kindOf(Failure::Kind kind) {
    switch (kind) {
    case Failure::verification:
        return Cause::verification;
    case Failure::obsolete:
        return Cause::obsolete;
    case Failure::noSpace:
        return Cause::noSpace;
    case Failure::offline:
        return Cause::offline;
    case Failure::busy:
        return Cause::busy;
    }
    // Reached only by a value outside the enumerators; without a default label, a compiler can
    // warn when a new kind lacks its case.
    return Cause::other;
}

Cause of(Cause::Kind kind) {
    Cause cause;
    cause.kind = kind;
    return cause;
}

// A std::system_error's what() is the text it was raised with, ": " and its code's message; the
// text alone, or nothing when what() is made otherwise.
std::string raisedWith(const std::system_error& error) {
    const std::string_view all = error.what();
    const std::string reason = ": " + error.code().message();
    if (!all.ends_with(reason))
        return {};
    // For example, "fork: Permission denied" with the code message "Permission denied" gives
    // "fork".
    return std::string(all.substr(0, all.size() - reason.size()));
}

} // namespace

Cause cause(const std::exception_ptr& error) {
    assert(error);
    // The one place that looks inside an error by its type.
    try {
        // Handlers are tried in order, so a derived type must stand before its base: NoSpace,
        // Refused and NoKey before Failure, filesystem_error before system_error, and
        // std::exception after them all. Otherwise the base would match first and the details
        // would be lost.
        std::rethrow_exception(error);
    } catch (const NoSpace& full) {
        Cause cause = of(Cause::noSpace);
        cause.missing = full.missing();
        cause.folder = full.folder();
        return cause;
    } catch (const Refused& refused) {
        Cause cause = of(Cause::offline);
        cause.status = refused.status();
        cause.path = refused.name();
        return cause;
    } catch (const NoKey& key) {
        Cause cause = of(Cause::verification);
        cause.path = key.file();
        return cause;
    } catch (const Failure& failure) {
        return of(kindOf(failure.kind()));
    } catch (const Cancelled&) {
        return of(Cause::cancelled);
    } catch (const NetworkError& network) {
        Cause cause = of(Cause::network);
        cause.curl = network.code();
        cause.certificate = network.certificate();
        cause.path = network.file();
        return cause;
    } catch (const Exited& exited) {
        Cause cause = of(Cause::exited);
        // A wait status packs both outcomes, so the macros must take it apart: on Linux 256 is
        // exit status 1, while 9 is death by signal 9.
        const int status = exited.status();
        if (WIFSIGNALED(status))
            cause.signal = WTERMSIG(status);
        else if (WIFEXITED(status))
            cause.exitStatus = WEXITSTATUS(status);
        return cause;
    } catch (const nlohmann::json::exception&) {
        return of(Cause::undecodable);
    } catch (const std::filesystem::filesystem_error& system) {
        Cause cause = of(Cause::other);
        cause.description = system.what();
        cause.code = system.code();
        cause.path = system.path1();
        return cause;
    } catch (const std::system_error& system) {
        Cause cause = of(Cause::other);
        cause.description = system.what();
        cause.code = system.code();
        cause.path = raisedWith(system);
        return cause;
    } catch (const std::exception& other) {
        Cause cause = of(Cause::other);
        cause.description = other.what();
        return cause;
    } catch (...) {
        return of(Cause::other);
    }
}

} // namespace velmora
