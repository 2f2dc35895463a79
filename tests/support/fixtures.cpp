/*
 * Builds what an update channel serves, in memory. A file's content is cut into pieces of
 * chunkSize, each stored under a name made from its digest, while entry() lists the same digests
 * in the manifest. body() wraps the entries, Signer signs the dumped text, and the result is
 * stored under manifestName. The cutting in entry() and in both publishing functions has to stay
 * the same, or the manifest would name objects that the channel lacks.
 */
#include "tests/support/fixtures.h"

#include "engine/format/crypto.h"
#include "engine/format/digest.h"
#include "engine/format/frame_codec.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "tests/support/game.h"
#include "tools/velmora-publish/keys.h"

namespace velmora::test {

namespace fs = std::filesystem;

Signer::Signer() : key_(std::make_shared<publish::PrivateKey>(publish::PrivateKey::generate())) {}

Bytes Signer::publicKey() const {
    return key_->publicKey();
}

std::string Signer::publicText() const {
    return key_->publicText();
}

Bytes Signer::signature(std::span<const std::byte> message) const {
    return key_->signature(message);
}

Bytes Signer::sign(std::string_view body) const {
    // The signature covers exactly the bytes of body, so even a change of white space afterwards
    // would invalidate it.
    return signedForm(signature(bytes(body)), body);
}

void Signer::save(const fs::path& pem) const {
    // The publisher's key refuses to overwrite; a test may save twice to one place.
    fs::remove(pem);
    key_->save(pem);
}

nlohmann::json entry(std::string_view path, std::string_view content, bool executable) {
    // Starts as an array so that an empty file lists no chunks rather than null. Content one byte
    // longer than chunkSize gives two digests, the second of a single byte.
    nlohmann::json chunks = nlohmann::json::array();
    for (std::size_t offset = 0; offset < content.size();
         offset += static_cast<std::size_t>(chunkSize))
        chunks.push_back(
            digest(bytes(content.substr(offset, static_cast<std::size_t>(chunkSize)))));
    return {{"path", path},
            {"size", content.size()},
            {"executable", executable},
            {"chunks", std::move(chunks)}};
}

nlohmann::json entries(const std::vector<File>& files) {
    // An array even without files: body() takes null as a request for the default game, but keeps
    // an empty list.
    nlohmann::json out = nlohmann::json::array();
    for (const File& file : files)
        out.push_back(entry(file.path, file.content, file.executable));
    return out;
}

// Adds to channel without clearing it, so chunks of an earlier build stay while its manifest is
// replaced. Equal chunks share one name and are stored once.
Bytes publish(Objects& channel, const Signer& signer, std::int64_t build,
              const std::vector<File>& files) {
    for (const File& file : files)
        for (std::size_t offset = 0; offset < file.content.size();
             offset += static_cast<std::size_t>(chunkSize)) {
            const std::span<const std::byte> chunk = bytes(
                std::string_view(file.content).substr(offset, static_cast<std::size_t>(chunkSize)));
            channel[objectName(digest(chunk))] = Bytes(chunk.begin(), chunk.end());
        }
    Bytes manifest = signer.sign(body(build, entries(files)).dump());
    channel[std::string(manifestName)] = manifest;
    return manifest;
}

Bytes publishFramed(Objects& channel, const Signer& signer, std::int64_t build,
                    const std::vector<File>& files, int level, int minimum) {
    nlohmann::json listed = entries(files);
    for (std::size_t f = 0; f < files.size(); ++f) {
        nlohmann::json lengths = nlohmann::json::array();
        bool any = false;
        const std::string& content = files[f].content;
        for (std::size_t offset = 0; offset < content.size();
             offset += static_cast<std::size_t>(chunkSize)) {
            const std::span<const std::byte> chunk = bytes(
                std::string_view(content).substr(offset, static_cast<std::size_t>(chunkSize)));
            // The plain chunk is stored whether or not a frame follows.
            channel[objectName(digest(chunk))] = Bytes(chunk.begin(), chunk.end());
            const Bytes frame = frameOf(chunk, level);
            // Whole-number form of the percentage, with minimum from 0 to 100. For a chunk of 1000
            // bytes and a minimum of 3, a frame of 970 passes (97,000 <= 97,000) and one of 971
            // does not.
            const bool saves =
                frame.size() * 100 <= chunk.size() * static_cast<std::size_t>(100 - minimum);
            if (saves)
                channel[frameName(digest(chunk))] = frame;
            // One length per chunk keeps the list in step with "chunks"; 0 marks a chunk without a
            // frame.
            lengths.push_back(saves ? frame.size() : 0);
            any = any || saves;
        }
        // A file for which no frame was worth it gets no "packed" at all.
        if (any)
            listed[f]["packed"] = std::move(lengths);
    }
    Bytes manifest = signer.sign(body(build, std::move(listed)).dump());
    channel[std::string(manifestName)] = manifest;
    return manifest;
}

// The order of reference counts twice, in the joined bytes the frame is made against and in the
// digests that form its name. Only the frame goes on channel; the chunks themselves and the
// manifest's "deltas" are left to the caller.
nlohmann::json delta(Objects& channel, std::string_view chunk, std::size_t k,
                     const std::vector<std::string_view>& reference) {
    std::string joined;
    std::vector<std::string> digests;
    for (const std::string_view part : reference) {
        joined += part;
        digests.push_back(digest(bytes(part)));
    }
    const Bytes frame = frameOf(bytes(chunk), 3, bytes(joined));
    channel[deltaName(digest(bytes(chunk)), digests)] = frame;
    return {{"chunk", k}, {"reference", digests}, {"length", frame.size()}};
}

nlohmann::json body(std::int64_t build, nlohmann::json files) {
    if (files.is_null())
        files = entries(game());
    return {{"build", build},
            {"protocol", 1},
            {"product", Manifest::productName},
            {"minimumLauncher", 1},
            {"files", std::move(files)}};
}

} // namespace velmora::test
