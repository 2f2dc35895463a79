/*
 * Turns signed bytes into a Manifest that has passed the format's rules, and a Manifest back into
 * signed bytes. Reading runs through parse(): split() cuts the input at its first line feed,
 * verified() proves the signature over the rest, decode() reads the JSON, and headerFault() and
 * filesFault() test the result. Writing takes manifestBody() for the JSON and signedForm() to join
 * the body's text to a signature made elsewhere. No state is kept between calls, but the views
 * that split() and verified() return point into the caller's bytes, which must outlive them.
 */
#include "engine/format/manifest.h"

#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/format/decode.h"
#include "engine/format/names.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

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

// Accepts exactly the shape that digest() produces, so uppercase digits fail and a chunk has a
// single spelling. The cast to unsigned char keeps a byte of 0x80 or more from becoming a negative
// index into the table.
bool chunkName(std::string_view name) {
    if (name.size() != 64)
        return false;
    for (const char c : name)
        if (!hexadecimal[static_cast<unsigned char>(c)])
            return false;
    return true;
}

// Why the deltas of file break the format, in one line; nothing when they hold.
std::optional<std::string> deltasFault(const Manifest::File& file) {
    std::int64_t last = 0; // the chunk of the delta before
    for (const Manifest::Delta& delta : file.deltas) {
        // Because last starts at 0, this refuses negative numbers too. Equal numbers pass, since
        // one chunk may have several deltas; the ascending order is what the binary search in
        // File::deltasOf() depends on.
        if (delta.chunk < last || delta.chunk >= static_cast<std::int64_t>(file.chunks.size()))
            return file.path + " lists a delta for chunk " + std::to_string(delta.chunk) +
                   (delta.chunk < last ? " after one for chunk " + std::to_string(last)
                                       : " of " + std::to_string(file.chunks.size()));
        last = delta.chunk;
        const std::int64_t length = file.chunkRange(static_cast<std::size_t>(delta.chunk)).length;
        if (delta.length < 1 || delta.length >= length)
            return file.path + " lists a delta of " + std::to_string(delta.length) +
                   " bytes for a chunk of " + std::to_string(length) +
                   ": a delta must be shorter than its chunk";
        if (delta.reference.empty() || delta.reference.size() > Manifest::maximumReference)
            return file.path + " lists a delta whose reference names " +
                   std::to_string(delta.reference.size()) + " chunks; it names 1 to " +
                   std::to_string(Manifest::maximumReference);
        if (!std::all_of(delta.reference.begin(), delta.reference.end(), chunkName))
            return file.path +
                   " lists a delta whose reference names a chunk that is not 64 lowercase "
                   "hexadecimal digits";
    }
    return std::nullopt;
}

// Receives only whether a fault was found, so the sentence explaining it is dropped. A caller who
// needs the reason calls headerFault() or filesFault() directly.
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
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// One pass over the bytes, since this runs for every path of the largest manifests.
bool Manifest::validPath(std::string_view path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        // The step past the end acts as a closing "/", so the last piece is tested like the
        // others. "a/" yields the pieces "a" and an empty one and is refused; an empty path is
        // refused the same way.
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

std::optional<Manifest::Parts> Manifest::split(std::span<const std::byte> signedBytes) {
    const std::string_view all = text(signedBytes);
    const std::size_t feed = all.find('\n');
    if (feed == std::string_view::npos)
        return std::nullopt;
    // With an 88-character signature, feed is 88 and the body starts at byte 89. Only the first
    // line feed separates; later ones belong to the body.
    return Parts{all.substr(0, feed), signedBytes.subspan(feed + 1)};
}

std::optional<std::span<const std::byte>> Manifest::verified(std::span<const std::byte> signedBytes,
                                                             const PublicKey& key) {
    // Tested before anything else, so oversized input costs no search, base64 or signature work.
    if (signedBytes.size() >= sizeLimit)
        return std::nullopt;
    const std::optional<Parts> parts = split(signedBytes);
    if (!parts)
        return std::nullopt;
    const std::optional<Bytes> signature = fromBase64(parts->signature);
    if (!signature || !key.verify(*signature, parts->body))
        return std::nullopt;
    return parts->body;
}

std::optional<std::string> Manifest::headerFault() const {
    if (product != productName)
        return "the product is \"" + product + "\", not " + std::string(productName);
    if (build < 1)
        return "the build number must be 1 or more, not " + std::to_string(build);
    if (protocolVersion < 1)
        return "the protocol must be 1 or more, not " + std::to_string(protocolVersion);
    if (files.empty())
        return std::string("there are no files");
    if (files.size() > maximumFiles)
        return "there are " + std::to_string(files.size()) + " files; at most " +
               std::to_string(maximumFiles) + " are allowed";
    return std::nullopt;
}

std::optional<std::string> Manifest::filesFault() const {
    // Messages are built only for a fault: this runs for every file of the largest manifests.
    std::unordered_map<std::string, std::size_t> seen; // lowercased path -> index in files
    seen.reserve(files.size());
    bool launchable = false;
    bool launcherListed = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const File& file = files[i];
        const std::string_view path = file.path;
        if (!path.starts_with("Contents/"))
            return file.path + " lies outside Contents/";
        if (!validPath(path)) {
            // The explicit length of 3 keeps the NUL in the set; without it the view would end
            // after the colon. This only picks the message, as the path has already failed.
            if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
                return file.path + " holds a backslash, colon or NUL in its name";
            return file.path + " has an empty, \".\" or \"..\" component";
        }
        // When the key is taken, emplace leaves the earlier entry alone, so at->second is the
        // index of the first of the two clashing paths.
        const auto [at, fresh] = seen.emplace(lowercase(file.path), i);
        if (!fresh)
            return file.path + " and " + files[at->second].path + " differ only in letter case";
        // Must come before the chunk arithmetic, which could overflow on an unbounded size.
        // Together with the file limit in headerFault() it also bounds total(): 19,999 files of
        // 9,000,000,000 bytes are about 1.8e14, far inside 64 bits.
        if (file.size < 0 || file.size > sizeCeiling)
            return file.path + " has " + std::to_string(file.size) +
                   " bytes; a file may have 0 to " + std::to_string(sizeCeiling);
        // A file of 10,000,000 bytes needs (10,000,000 + 8,388,607) / 8,388,608 = 2 chunks, the
        // second of 1,611,392 bytes; an empty file needs none. Once the counts agree, chunkRange()
        // gives a positive length for each listed chunk, which the tests below rely on.
        const std::int64_t needed = File::chunkCount(file.size);
        if (static_cast<std::int64_t>(file.chunks.size()) != needed)
            return file.path + " lists " + std::to_string(file.chunks.size()) +
                   " chunks; its size needs " + std::to_string(needed);
        if (!file.frameLengths.empty() && file.frameLengths.size() != file.chunks.size())
            return file.path + " lists " + std::to_string(file.frameLengths.size()) +
                   " packed lengths for " + std::to_string(file.chunks.size()) + " chunks";
        // The comparison is with this chunk's own length, not with chunkSize: a last chunk of
        // 1,611,392 bytes may have a frame of at most 1,611,391.
        for (std::size_t k = 0; k < file.frameLengths.size(); ++k)
            if (file.frameLengths[k] < 0 ||
                (file.frameLengths[k] > 0 && file.frameLengths[k] >= file.chunkRange(k).length))
                return file.path + " lists a packed length of " +
                       std::to_string(file.frameLengths[k]) + " bytes for a chunk of " +
                       std::to_string(file.chunkRange(k).length) +
                       ": a frame must be shorter than its chunk";
        if (!std::all_of(file.chunks.begin(), file.chunks.end(), chunkName))
            return file.path + " names a chunk that is not 64 lowercase hexadecimal digits";
        if (std::optional<std::string> fault = deltasFault(file))
            return fault;
        if (path == executablePath) {
            launcherListed = true;
            launchable = launchable || file.executable;
        }
    }
    if (!launchable)
        return launcherListed
                   ? std::string(executablePath) +
                         ", the game's executable, lacks the execute permission"
                   : "there is no " + std::string(executablePath) + ", the game's executable";
    // The keys are lowercased, so the file is found in whatever letter case its name is listed.
    // The executable above must match its path exactly.
    if (!seen.contains("contents/info.plist"))
        return std::string("there is no Contents/Info.plist");
    // The bound is exclusive here but inclusive for one file: a single file of exactly
    // 9,000,000,000 bytes passes its own test and fails this one.
    if (const std::int64_t sum = total(); sum >= sizeCeiling)
        return "the files hold " + std::to_string(sum) +
               " bytes in all; the total must stay under " + std::to_string(sizeCeiling);
    return std::nullopt;
}

Manifest Manifest::parse(std::span<const std::byte> signedBytes, const PublicKey& key) {
    const std::optional<std::span<const std::byte>> body = verified(signedBytes, key);
    check(body.has_value());
    // Decoding starts only after the signature has held, so the JSON parser does not run on
    // unsigned input.
    Manifest manifest = decode(text(*body));
    check(!manifest.headerFault());
    // The place between the two fault tests decides which failure is thrown. A wrong product fails
    // verification whatever minimumLauncher says, while a manifest for a newer launcher is
    // reported as obsolete even if its file list breaks the rules known here.
    if (manifest.minimumLauncher > launcherVersion)
        throw Failure(Failure::obsolete);
    check(!manifest.filesFault());
    return manifest;
}

// Writes the fields as they stand and tests none of the rules; headerFault() and filesFault() can
// be asked beforehand.
nlohmann::json manifestBody(const Manifest& manifest) {
    nlohmann::json files = nlohmann::json::array();
    for (const Manifest::File& file : manifest.files) {
        // nlohmann::json turns a braced list into an object when each element is a pair that
        // begins with a string, and into an array otherwise. An entry added here must keep that
        // shape.
        files.push_back({{"path", file.path},
                         {"size", file.size},
                         {"executable", file.executable},
                         {"chunks", file.chunks}});
        // Only where some chunk has a frame or a delta: a build without any is written as before.
        if (!file.frameLengths.empty())
            files.back()["packed"] = file.frameLengths;
        if (!file.deltas.empty()) {
            nlohmann::json deltas = nlohmann::json::array();
            for (const Manifest::Delta& delta : file.deltas)
                deltas.push_back({{"chunk", delta.chunk},
                                  {"reference", delta.reference},
                                  {"length", delta.length}});
            files.back()["deltas"] = std::move(deltas);
        }
    }
    return {{"build", manifest.build},
            {"protocol", manifest.protocolVersion},
            {"product", manifest.product},
            {"minimumLauncher", manifest.minimumLauncher},
            {"files", std::move(files)}};
}

Bytes signedForm(std::span<const std::byte> signature, std::string_view body) {
    // 64 signature bytes encode to 88 characters, which with the line feed make the 89 of
    // signatureLine.
    const std::string line = toBase64(signature) + "\n";
    Bytes out;
    out.reserve(line.size() + body.size());
    // The body is copied byte for byte, since the signature covers these exact bytes; writing the
    // JSON anew could change spacing or key order and break it.
    for (const std::string_view part : {std::string_view(line), body}) {
        const std::span<const std::byte> raw = bytes(part);
        out.insert(out.end(), raw.begin(), raw.end());
    }
    return out;
}

} // namespace velmora
