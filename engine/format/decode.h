#pragma once

#include "engine/format/manifest.h"

#include <string_view>

namespace velmora {

// Decodes a manifest's JSON body into its fields, strictly: a syntax error, anything but
// whitespace after the value (a NUL byte included), a body that is not an object, a missing key
// or a value of another type (a fraction, a string or a boolean for an integer, an integer beyond
// the signed 64-bit range, a null) throw nlohmann::json::exception.
// Keys not in the format are ignored. Checks none of the format's rules; Manifest::parse does.
[[nodiscard]] Manifest decode(std::string_view body);

} // namespace velmora
