#pragma once

#include "engine/format/manifest.h"

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// The canonical (NFC) form of UTF-8 text: the key under which validation compares a manifest's
// paths with the names on disk, so that a precomposed and a decomposed spelling are one name.
// Nothing when text is not UTF-8, so that no such name on disk can stand for a listed one.
[[nodiscard]] std::optional<std::string> canonical(std::string_view text);

// The paths of a file list as validation matches the names on disk to them.
struct Names {
    std::map<std::string, std::size_t> index; // canonical path -> index in the list
    // Why the paths cannot all be told apart, naming them: a path that is not UTF-8, or two
    // paths that are one under canonical equivalence. index is then incomplete.
    std::optional<std::string> fault;
};

// files' paths by canonical form; stops at the first fault. Pure, any thread.
[[nodiscard]] Names names(std::span<const Manifest::File> files);

} // namespace velmora
