#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The player's settings for the window of transfers as text, as the launcher's settings file and
// velmora-update's options give them.
namespace velmora {

// Connections: a whole number from 1 to maxConnections (transport.h). Nothing for anything else.
[[nodiscard]] std::optional<int> parseConnections(std::string_view text);

// A rate: a whole number of bytes per second from 1024, optionally followed by K, M or G (powers
// of 1024, as "5M"), at most 1 TiB/s. Nothing for anything else.
[[nodiscard]] std::optional<std::int64_t> parseRate(std::string_view text);

} // namespace velmora
