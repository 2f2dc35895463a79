#include "engine/errors/cause.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/network.h"

#include <nlohmann/json.hpp>

#include <cassert>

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
    return Cause::other;
}

} // namespace

Cause cause(const std::exception_ptr& error) {
    assert(error);
    // The one place that looks inside an error by its type.
    try {
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        return {kindOf(failure.kind()), std::nullopt};
    } catch (const Cancelled&) {
        return {Cause::cancelled, std::nullopt};
    } catch (const NetworkError&) {
        return {Cause::network, std::nullopt};
    } catch (const nlohmann::json::exception&) {
        return {Cause::undecodable, std::nullopt};
    } catch (const std::exception& other) {
        return {Cause::other, other.what()};
    } catch (...) {
        return {Cause::other, std::nullopt};
    }
}

} // namespace velmora
