#pragma once

#include "engine/base/bytes.h"
#include "engine/format/digest.h"

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The signed manifest of a build: its rules and its parsing, the walk over its chunks, and its
// signed form as the publisher writes it.
namespace velmora {

class PublicKey;

// This launcher's own version; a manifest whose minimumLauncher is higher is obsolete.
inline constexpr std::int64_t launcherVersion = 1;

// The verified description of one build of the game. A Manifest that exists has passed every
// rule of parse(); nothing downstream tests them again.
//
// Signed form: the 88-character base64 Ed25519 signature, one line feed, then the body (one UTF-8
// JSON object) that the signature covers byte for byte. Fewer than 4,000,000 bytes in all.
struct Manifest {
    // Where a chunk stands in its file, in bytes.
    struct Range {
        std::int64_t offset;
        std::int64_t length;
    };

    // A delta of a chunk on the channel: a zstd frame of the chunk made with a reference as its
    // prefix, the concatenation of chunks of earlier builds in the order listed. A launcher that
    // holds every chunk of the reference fetches it ("objects/<digest>.<reference>.zst", names.h)
    // instead of the chunk or its frame, and decodes it against those chunks.
    struct Delta {
        std::int64_t chunk = 0;             // the chunk's number in its file
        std::vector<std::string> reference; // digest texts, 1 to maximumReference of them
        std::int64_t length = 0;            // bytes of the delta on the channel
    };

    struct File {
        std::string path;      // relative to the bundle folder, "/"-separated, begins "Contents/"
        std::int64_t size = 0; // bytes, 0 to 9,000,000,000
        bool executable = false;
        std::vector<std::string> chunks; // digest texts of the file's 8 MiB chunks, in order
        // JSON key "packed", optional: for each chunk, the length in bytes of its zstd frame on
        // the channel ("objects/<digest>.zst"), 0 where there is none; empty when none is listed.
        // A launcher that does not know the key fetches the plain objects, which stay.
        std::vector<std::int64_t> frameLengths;
        // JSON key "deltas", optional: the chunks' deltas, by chunk number in ascending order, a
        // chunk's in the order a launcher tries them; chunks without one are not listed. A
        // launcher that does not know the key fetches the frames or the plain objects, which
        // stay.
        std::vector<Delta> deltas;

        // Chunk k: it starts at k chunks and runs to the next chunk or the file's end.
        [[nodiscard]] Range chunkRange(std::size_t k) const noexcept {
            const std::int64_t offset = static_cast<std::int64_t>(k) * chunkSize;
            return {offset, std::min(size - offset, chunkSize)};
        }
        // The length of chunk k's zstd frame on the channel; 0 when it has none.
        [[nodiscard]] std::int64_t frameLength(std::size_t k) const noexcept {
            return k < frameLengths.size() ? frameLengths[k] : 0;
        }
        // The deltas of chunk k, in the order listed; none when it has none.
        [[nodiscard]] std::span<const Delta> deltasOf(std::size_t k) const noexcept {
            // std::equal_range, not the ranges one: clang cannot build libstdc++ 12's subrange.
            struct ByChunk {
                bool operator()(const Delta& delta, std::int64_t chunk) const noexcept {
                    return delta.chunk < chunk;
                }
                bool operator()(std::int64_t chunk, const Delta& delta) const noexcept {
                    return chunk < delta.chunk;
                }
            };
            const auto [first, last] = std::equal_range(deltas.begin(), deltas.end(),
                                                        static_cast<std::int64_t>(k), ByChunk{});
            return {first, last};
        }
        // How many chunks a file of size bytes is cut into.
        [[nodiscard]] static std::int64_t chunkCount(std::int64_t size) noexcept {
            return (size + chunkSize - 1) / chunkSize;
        }
    };

    std::int64_t build = 0;
    std::int64_t protocolVersion = 0; // JSON key "protocol"
    std::string product;
    std::int64_t minimumLauncher = 0;
    std::vector<File> files;

    // The product every manifest must name.
    static constexpr std::string_view productName = "velmora-macos-universal";
    // Signed manifests must be shorter than this.
    static constexpr std::size_t sizeLimit = 4'000'000;
    static constexpr std::size_t maximumFiles = 19'999;
    // The limit of one file's size (inclusive) and of the build's total (exclusive), in bytes.
    static constexpr std::int64_t sizeCeiling = 9'000'000'000;

    // The chunks a delta's reference names at most: two chunks (16 MiB), which a launcher holds
    // in memory beside the chunk it decodes. velmora-publish names one: two took the launcher's
    // peak over its 48 MiB for a tenth of a patch's bytes (bench/deltas/README.md).
    static constexpr std::size_t maximumReference = 2;

    // The signature line of the signed form: 88 base64 characters and the line feed.
    static constexpr std::size_t signatureLine = 89;

    // text with every letter in Unicode lower case, the same in every locale: two paths that give
    // one text here are one path to a manifest.
    [[nodiscard]] static std::string lowercase(const std::string& text);
    // Whether path has no backslash, colon or NUL anywhere, and no empty, "." or ".." piece
    // between its "/"s.
    [[nodiscard]] static bool validPath(std::string_view path);

    // Sum of all file sizes, in bytes.
    [[nodiscard]] std::int64_t total() const noexcept;

    // The rules of the format one by one, for a tool that must say which rule a manifest breaks
    // (the publisher's); parse() is made of exactly these.
    //
    // The signed form's two parts, the signature line's text (without its line feed) and the
    // body, neither checked; nothing without a line feed.
    struct Parts {
        std::string_view signature;
        std::span<const std::byte> body;
    };
    [[nodiscard]] static std::optional<Parts> split(std::span<const std::byte> signedBytes);
    // The body that the signature of signedBytes covers, when that signature verifies with key;
    // nothing when the input holds sizeLimit bytes or more, has no line feed, a signature line
    // that is not base64 or a signature that does not verify.
    [[nodiscard]] static std::optional<std::span<const std::byte>>
    verified(std::span<const std::byte> signedBytes, const PublicKey& key);
    // Why the header breaks the format (product, build, protocol, number of files), in one
    // line; nothing when it holds.
    [[nodiscard]] std::optional<std::string> headerFault() const;
    // Why the file list breaks the format, in one line naming the first path at fault (both
    // paths of two that are one under lowercasing), the missing executable or information file,
    // or the total; nothing when it holds.
    [[nodiscard]] std::optional<std::string> filesFault() const;

    // Verifies the signature with key, decodes the body and enforces every rule of the format.
    // Throws Failure::verification for a broken rule, Failure::obsolete when minimumLauncher is
    // above launcherVersion, and nlohmann::json::exception when the signed body does not decode
    // (not JSON, a missing key, a value of the wrong type or out of the signed 64-bit range).
    // Pure: any thread, no state.
    [[nodiscard]] static Manifest parse(std::span<const std::byte> signedBytes,
                                        const PublicKey& key);
};

// The chunks of a manifest in manifest order, one at a time, for whoever proves or fetches them
// in turn. Refers to the manifest, which must outlive it.
class ChunkWalk {
  public:
    explicit ChunkWalk(const Manifest& manifest) : manifest_(&manifest) {}

    // The next chunk as its file's index in files and its index in that file's chunks; nothing
    // after the last.
    [[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> next() {
        while (file_ < manifest_->files.size() && chunk_ >= manifest_->files[file_].chunks.size()) {
            ++file_;
            chunk_ = 0;
        }
        if (file_ == manifest_->files.size())
            return std::nullopt;
        return std::pair(file_, chunk_++);
    }

  private:
    const Manifest* manifest_;
    std::size_t file_ = 0;
    std::size_t chunk_ = 0;
};

// The JSON body of a manifest, as the publisher signs it.
[[nodiscard]] nlohmann::json manifestBody(const Manifest& manifest);

// The signed form of body: signature (64 bytes of Ed25519 over body) in base64, one line feed,
// then body.
[[nodiscard]] Bytes signedForm(std::span<const std::byte> signature, std::string_view body);

} // namespace velmora
