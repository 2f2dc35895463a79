#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// text as it may be printed on one line of a terminal or a log, whatever names it carries:
// every control character (C0, DEL and C1) and every byte that is not part of valid UTF-8
// becomes a visible escape, and so does the backslash, so that an escape in the output always
// means an escaped character. Line feed, carriage return and tab are written \n, \r and \t, other
// C0 characters, DEL and stray bytes \xHH, C1 characters \u0080 to \u009F, the backslash \\.
// Everything else passes unchanged.
[[nodiscard]] std::string printable(std::string_view text);

// The number of UTF-8 characters in text, a stray byte counted as one.
[[nodiscard]] std::size_t characters(std::string_view text) noexcept;

// The byte offset in text where its UTF-8 character n begins; its size past the last.
[[nodiscard]] std::size_t characterOffset(std::string_view text, std::size_t n) noexcept;

} // namespace velmora
