#pragma once

#include <QString>

#include <filesystem>
#include <optional>
#include <vector>

namespace velmora::bundle {

// The CFBundleIdentifier of an XML property list (Contents/Info.plist): the <string> that the key
// CFBundleIdentifier of the top-level <dict> maps to, read under the rules of plist::strings()
// (engine/format/plist.h), which the code-signature check keeps too. Nothing when the file cannot
// be read, is larger than infoLimit, is not a property list under those rules or names no
// identifier.
[[nodiscard]] std::optional<QString> identifier(const std::filesystem::path& infoPlist);

// Info.plist files are small; a larger one is not read at all.
inline constexpr qint64 infoLimit = 1 << 20; // bytes

// The "*.app" folders that hold path, innermost first (lexically, no links resolved).
[[nodiscard]] std::vector<std::filesystem::path> enclosing(const std::filesystem::path& path);

} // namespace velmora::bundle
