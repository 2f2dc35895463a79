#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::plist {

// The bundle identifier and executable name a game bundle's Info.plist must declare.
inline constexpr std::string_view identifier = "com.velmora.game";
inline constexpr std::string_view executable = "Velmora";

// Why xml is not the Info.plist of the game, or nothing when it is. Accepted: a well-formed XML
// property list whose root <plist> holds exactly one element, a <dict>, whose keys are unique
// and map CFBundleIdentifier to <string>com.velmora.game</string> and CFBundleExecutable to
// <string>Velmora</string>. Never touches the network and never expands entities: a string that
// holds an entity reference is refused. Any bytes are safe input; pure, any thread.
[[nodiscard]] std::optional<std::string> refusal(std::string_view xml);

} // namespace velmora::plist
