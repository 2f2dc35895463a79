/*
 * Turns the player's text into numbers with from_chars, which skips no leading spaces, takes no
 * plus sign and ignores the locale. Text that is out of range gives nothing rather than the
 * nearest allowed value. A connection count must use up the whole text, while a rate may leave one
 * unit letter behind.
 */
#include "engine/update/settings.h"

#include "engine/net/transport.h"

#include <charconv>
#include <system_error>

namespace velmora {

std::optional<int> parseConnections(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > maxConnections)
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseRate(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || value < 0)
        return std::nullopt;
    const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    int shift = 0;
    if (unit == "K" || unit == "k")
        shift = 10;
    else if (unit == "M" || unit == "m")
        shift = 20;
    else if (unit == "G" || unit == "g")
        shift = 30;
    else if (!unit.empty())
        return std::nullopt;
    // The bound also keeps the shift from overflowing.
    if (value > (std::int64_t{1} << (40 - shift)))
        return std::nullopt;
    // "5M" becomes 5 shifted by 20, 5242880; "1K" just meets the floor below, and a bare "1023"
    // fails it.
    value <<= shift;
    if (value < 1024)
        return std::nullopt;
    return value;
}

} // namespace velmora
