/*
 * Turns signed manifest bytes into a checked Manifest, and builds such bytes from a Manifest.
 * Reading works from the outside in: size, signature line, signature over the rest, decoding, then
 * the rules on the decoded values, and a broken rule throws before anything is returned. Writing
 * takes two steps, body for the JSON and signedForm to put a signature the caller supplies in
 * front of it, in the layout parse splits.
 */
#include "manifest.h"

#include "crypto.h"
#include "decode.h"
#include "failure.h"
#include "store.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace velmora {

using Json = nlohmann::json;

namespace {

// The bytes of a digest text: "0" to "9" and "a" to "f".
constexpr std::array<bool, 256> hexadecimal = [] {
    std::array<bool, 256> table{};
    for (const char c : std::string_view("0123456789abcdef"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// Upper-case digits are refused, so a digest has just one accepted spelling.
bool chunkName(std::string_view name) {
    if (name.size() != 64)
        return false;
    // Without the cast a byte above 0x7F could become a negative char and index outside the table.
    for (const char c : name)
        if (!hexadecimal[static_cast<unsigned char>(c)])
            return false;
    return true;
}

void check(bool rule) {
    if (!rule)
        throw Failure(Failure::verification);
}

} // namespace

std::string Manifest::lowercase(const std::string& text) {
    // ASCII letters have no other lowercase in Unicode, so the common all-ASCII path skips ICU
    // and gives the same string.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // The root locale keeps the result the same under any user's language: "I" becomes "i" even
    // where Turkish rules would give a dotless letter.
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// One pass over the bytes, since this runs for every path of the largest manifests.
bool Manifest::components(std::string_view path) {
    std::size_t start = 0;
    // Runs one step past the end, where a made-up '/' closes the last piece so that it meets the
    // same test. "a/b" yields "a" and "b"; "a/", "/a" and the empty path each yield an empty piece
    // and fail.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        const char c = i < path.size() ? path[i] : '/';
        if (c == '\\' || c == ':' || c == '\0')
            return false;
        if (c != '/')
            continue;
        const std::string_view piece = path.substr(start, i - start);
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        start = i + 1;
    }
    return true;
}

std::int64_t Manifest::total() const noexcept {
    std::int64_t sum = 0;
    for (const File& file : files)
        sum += file.size;
    return sum;
}

Manifest Manifest::parse(std::span<const std::byte> signedBytes, const PublicKey& key) {
    check(signedBytes.size() < sizeLimit);
    const std::string_view all = text(signedBytes);
    const std::size_t feed = all.find('\n');
    check(feed != std::string_view::npos);
    const std::optional<Bytes> signature = fromBase64(all.substr(0, feed));
    check(signature.has_value());
    const std::span<const std::byte> body = signedBytes.subspan(feed + 1);
    // The signature covers everything after the first line feed, byte for byte. It is verified
    // before decode sees any of those bytes, so keep this order.
    check(key.verify(*signature, body));

    const std::string_view source = text(body);
    Manifest manifest = decode(source);

    check(manifest.product == productName && manifest.build > 0 && manifest.protocolVersion > 0 &&
          !manifest.files.empty() && manifest.files.size() <= maximumFiles);
    // Tested ahead of the per-file rules, so a manifest that needs a newer launcher reports
    // obsolete even if its file entries would break them.
    if (manifest.minimumLauncher > launcherVersion)
        throw Failure(Failure::obsolete);

    std::unordered_set<std::string> seen;
    seen.reserve(manifest.files.size());
    bool launchable = false;
    for (const File& file : manifest.files) {
        const std::string_view path = file.path;
        check(path.starts_with("Contents/"));
        check(components(path));
        // Paths that differ only in case count as duplicates: "Contents/Readme" and
        // "Contents/README" both become "contents/readme", and the second insert fails.
        check(seen.insert(lowercase(file.path)).second);
        check(file.size >= 0 && file.size <= sizeCeiling);
        // Division rounding up: size 0 needs no chunks, chunkSize needs one, chunkSize + 1 needs
        // two. The range check above has already ruled out negative sizes.
        check(static_cast<std::int64_t>(file.chunks.size()) ==
              (file.size + chunkSize - 1) / chunkSize);
        check(std::all_of(file.chunks.begin(), file.chunks.end(), chunkName));
        launchable = launchable || (path == "Contents/MacOS/Velmora" && file.executable);
    }
    check(launchable);
    // Spelled in lower case because seen holds lowercased paths.
    check(seen.contains("contents/info.plist"));
    check(manifest.total() < sizeCeiling);
    return manifest;
}

nlohmann::json body(const Manifest& manifest) {
    // Made an array explicitly, so a manifest without files gives [] and not null.
    nlohmann::json files = nlohmann::json::array();
    for (const Manifest::File& file : manifest.files)
        files.push_back({{"path", file.path},
                         {"size", file.size},
                         {"executable", file.executable},
                         {"chunks", file.chunks}});
    return {{"build", manifest.build},
            {"protocol", manifest.protocolVersion},
            {"product", manifest.product},
            {"minimumLauncher", manifest.minimumLauncher},
            {"files", std::move(files)}};
}

// The body is copied unchanged because the signature holds for its exact bytes. It may contain
// line feeds itself, since parse splits at the first one only.
Bytes signedForm(std::span<const std::byte> signature, std::string_view body) {
    const std::string line = toBase64(signature) + "\n";
    Bytes out;
    out.reserve(line.size() + body.size());
    for (const std::string_view part : {std::string_view(line), body}) {
        const std::span<const std::byte> raw = bytes(part);
        out.insert(out.end(), raw.begin(), raw.end());
    }
    return out;
}

} // namespace velmora
