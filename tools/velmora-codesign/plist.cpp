/*
 * Checks that property list text names this game: strings() extracts two keys, its own refusal is
 * passed on unchanged, and otherwise both values must equal the expected names.
 */
#include "tools/velmora-codesign/plist.h"

#include "engine/format/plist.h"

namespace velmora::plist {

std::optional<std::string> refusal(std::string_view xml) {
    const Strings read = strings(xml, {"CFBundleIdentifier", "CFBundleExecutable"});
    if (read.refusal)
        return read.refusal;
    const auto value = [&](std::string_view key) -> std::optional<std::string_view> {
        const auto found = read.values.find(key);
        return found == read.values.end() ? std::nullopt
                                          : std::optional<std::string_view>(found->second);
    };
    // A missing key gives an empty optional, which equals no name, so it is refused just like a
    // wrong value.
    if (value("CFBundleIdentifier") != velmora::bundleIdentifier)
        return "Info.plist does not name the bundle identifier " +
               std::string(velmora::bundleIdentifier);
    if (value("CFBundleExecutable") != gameName)
        return "Info.plist does not name the executable " + std::string(gameName);
    return std::nullopt;
}

} // namespace velmora::plist
