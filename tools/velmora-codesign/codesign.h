#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::codesign {

// Why bundle is not a game bundle this verifier accepts, or nothing when it is. Accepted: bundle
// is a folder; Contents/Info.plist is a regular file that plist::refusal accepts; and
// Contents/MacOS/Velmora is a regular file the current user may execute that begins with the ELF
// magic or with "#!". No symbolic link is followed on the way, the bundle's own name included.
[[nodiscard]] std::optional<std::string> refusal(const std::filesystem::path& bundle);

} // namespace velmora::codesign
