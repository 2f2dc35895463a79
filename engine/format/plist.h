#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Reading an Info.plist: one set of rules for the code-signature check and for the platform's
// look at a running game, so that the two never read the same file two ways.
namespace velmora::plist {

// What a property list's top-level <dict> maps the keys asked for to.
struct Strings {
    std::map<std::string, std::string, std::less<>> values; // by key, for those the dict holds
    std::optional<std::string> refusal; // why the text is no such list; values is then empty
};

// Reads xml as an XML property list under the rules every reader of an Info.plist keeps: well
// formed, its root <plist> holding exactly one element, a <dict> of keys each followed by its
// value, every key once (a repeated key could be read either way: neither is trusted). Each key
// of wanted that the dict holds must map to a <string> of plain text (a nested element or an
// entity reference makes it none). Never touches the network and never expands entities. Any
// bytes are safe input; pure, any thread.
[[nodiscard]] Strings strings(std::string_view xml, std::initializer_list<std::string_view> wanted);

} // namespace velmora::plist
