#pragma once

#include "engine/base/bytes.h"

#include <span>
#include <string_view>

namespace velmora {

// The publisher's key as its text file holds it ("publisher.txt", what `velmora-publish pubkey`
// prints): UTF-8 text (a byte-order mark first is ignored) whose content, without the white space
// (Unicode White_Space, line breaks included) at either end, is strict standard base64 of the raw
// key bytes. Returns those bytes; their length is the Updater's to check. Throws std::system_error
// (EILSEQ, naming source) when content is not UTF-8, and NoKey (Failure::verification, naming
// source) when the trimmed text is not base64 (white space inside it included).
[[nodiscard]] Bytes publisherKey(std::span<const std::byte> content, std::string_view source);

} // namespace velmora
