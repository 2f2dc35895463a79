#pragma once

#include "engine/base/bytes.h"
#include "engine/errors/cause.h"
#include "engine/net/channel.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// An update of a data folder from a channel served by several hosts, as the launcher runs it.
namespace velmora::test {

// How a run ended.
struct Outcome {
    std::optional<Cause::Kind> kind; // nothing: it succeeded
    std::string what;                // the error's text
};

// One update() of root from hosts in that order, with key and the real verifier, through a window
// of connections transfers (1: one object at a time, without a window).
[[nodiscard]] Outcome updateFrom(const std::filesystem::path& root, const Bytes& key,
                                 const std::vector<Channel>& hosts, int connections);

// The manifest the record "active" of root names.
[[nodiscard]] Bytes activeManifest(const std::filesystem::path& root);

} // namespace velmora::test
