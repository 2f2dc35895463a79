#include "engine/format/key.h"

#include "engine/errors/nokey.h"
#include "engine/format/crypto.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace velmora {

Bytes publisherKey(std::span<const std::byte> content, std::string_view source) {
    std::string_view all = text(content);
    // A byte-order mark that an editor put first is no part of the text.
    if (all.starts_with("\xef\xbb\xbf"))
        all.remove_prefix(3);
    const auto* const units = reinterpret_cast<const std::uint8_t*>(all.data());
    const auto length = static_cast<std::int32_t>(all.size());
    // The bounds of the text without its surrounding white space, as byte offsets.
    std::int32_t first = -1;
    std::int32_t end = 0;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(units, i, length, c);
        if (c < 0)
            throw std::system_error(EILSEQ, std::generic_category(), std::string(source));
        if (u_isUWhiteSpace(c))
            continue;
        if (first < 0)
            first = start;
        end = i;
    }
    const std::string_view trimmed = first < 0 ? std::string_view()
                                               : all.substr(static_cast<std::size_t>(first),
                                                            static_cast<std::size_t>(end - first));
    std::optional<Bytes> key = fromBase64(trimmed);
    if (!key)
        throw NoKey(std::string(source));
    return std::move(*key);
}

} // namespace velmora
