#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

using Bytes = std::vector<std::byte>;

// A view of text as bytes, and of bytes as text; no copy, no encoding check.
[[nodiscard]] inline std::span<const std::byte> bytes(std::string_view text) noexcept {
    return std::as_bytes(std::span(text.data(), text.size()));
}
[[nodiscard]] inline std::string_view text(std::span<const std::byte> data) noexcept {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

} // namespace velmora
