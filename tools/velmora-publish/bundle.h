#pragma once

#include "engine/format/manifest.h"

#include <filesystem>
#include <vector>

namespace velmora::publish {

// The regular files under the bundle folder app, as manifest entries without chunks: path relative
// to app ("/"-separated), size in bytes and the owner's execute bit, sorted bytewise by path.
// Folders only structure the list. Throws std::runtime_error for a symbolic link or a special file
// anywhere under app, a name with a control character (C0, DEL or C1), or when app is not a folder
// or has no Contents folder (saying what to pass); std::filesystem::filesystem_error when a folder
// cannot be read.
[[nodiscard]] std::vector<Manifest::File> scan(const std::filesystem::path& app);

} // namespace velmora::publish
