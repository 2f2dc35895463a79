/*
 * Turns text into a form fit for one line by decoding it with ICU and copying or escaping one
 * character at a time. The counting functions below decode nothing: they only tell lead bytes from
 * continuation bytes, so broken input cannot make them fail.
 */
#include "engine/base/printable.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace velmora {

std::string printable(std::string_view text) {
    const auto* const units = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](const char* format, unsigned value) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, format, value);
        out += buffer;
    };
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(units, i, length, c);
        if (c < 0) {
            // Only the first byte of a broken sequence: what follows may begin a valid one.
            escape("\\x%02X", units[start]);
            // U8_NEXT may have passed several bytes: for E2 82 41 it stops at 41, and going back
            // yields \xE2, \x82, then A.
            i = start + 1;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            escape("\\x%02X", static_cast<unsigned>(c));
        } else if (c >= 0x80 && c <= 0x9f) {
            escape("\\u%04X", static_cast<unsigned>(c));
        } else {
            out.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

namespace {

// Whether byte is the first of a UTF-8 character (or a stray byte, counted as one).
bool starts(char byte) noexcept {
    // Continuation bytes have the form 10xxxxxx: C3 passes, A9 does not.
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

} // namespace

std::size_t characters(std::string_view text) noexcept {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts));
}

std::size_t characterOffset(std::string_view text, std::size_t n) noexcept {
    std::size_t seen = 0;
    // seen grows only at lead bytes: in "aéb" they lie at 0, 1 and 3, so n = 2 gives 3.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (starts(text[i]) && seen++ == n)
            return i;
    return text.size();
}

} // namespace velmora
