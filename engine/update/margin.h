#pragma once

#include <cstdint>

// The free space an update leaves on the volume of its data folder.
namespace velmora {

// Free bytes above a chunk that the volume must keep: 64 MiB. An update refuses a chunk that would
// leave less with NoSpace (nospace.h), and the bytes it says are missing count this margin.
inline constexpr std::int64_t spaceMargin = 67'108'864;

} // namespace velmora
