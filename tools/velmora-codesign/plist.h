#pragma once

#include "engine/format/names.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::plist {

// Why xml is not the Info.plist of the game, or nothing when it is. Accepted: a property list that
// plist::strings() (engine/format/plist.h) reads, mapping CFBundleIdentifier to
// <string>bundleIdentifier</string> and CFBundleExecutable to <string>gameName</string>. Any bytes
// are safe input; pure, any thread.
[[nodiscard]] std::optional<std::string> refusal(std::string_view xml);

} // namespace velmora::plist
