/*
 * Reduces UTF-8 text to NFC through ICU and indexes a file list by the result. names() passes each
 * path through canonical() and uses the returned string as a map key, so two spellings of one name
 * collide there. The first fault ends the loop, with the earlier paths already indexed.
 */
#include "engine/format/canonical.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace velmora {

std::optional<std::string> canonical(std::string_view text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // An ill-formed sequence comes back as U+FFFD, so the round trip differs.
    std::string back;
    unicode.toUTF8String(back);
    // A genuine U+FFFD in text survives the trip and is accepted.
    if (back != text)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return std::nullopt;
    const icu::UnicodeString normal = nfc->normalize(unicode, status);
    if (U_FAILURE(status))
        return std::nullopt;
    std::string out;
    normal.toUTF8String(out);
    return out;
}

Names names(std::span<const Manifest::File> files) {
    Names out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::optional<std::string> key = canonical(files[i].path);
        if (!key) {
            out.fault = files[i].path + " is not a UTF-8 name";
            return out;
        }
        // emplace leaves an existing entry alone, so at->second is still the earlier file's index,
        // which the message needs.
        const auto [at, fresh] = out.index.emplace(*key, i);
        if (!fresh) {
            out.fault = files[i].path + " and " + files[at->second].path +
                        " are one name under Unicode canonical equivalence (composed and "
                        "decomposed accents); a launcher cannot tell them apart";
            return out;
        }
    }
    return out;
}

} // namespace velmora
