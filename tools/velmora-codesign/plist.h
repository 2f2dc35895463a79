#pragma once

#include "engine/format/names.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::plist {

// Why xml is not the Info.plist of the game, or nothing when it is. Accepted: a well-formed XML
// property list whose root <plist> holds exactly one element, a <dict>, whose keys are unique
// and map CFBundleIdentifier to <string>bundleIdentifier</string> and CFBundleExecutable to
// <string>gameName</string>. Never touches the network and never expands entities: a string that
// holds an entity reference is refused. Any bytes are safe input; pure, any thread.
[[nodiscard]] std::optional<std::string> refusal(std::string_view xml);

} // namespace velmora::plist
