/*
 * Reads signed manifests at three levels of strictness. open() verifies the signature, decodes and
 * applies check(); served() verifies and decodes without check(); decoded() only splits the
 * signature off and decodes. kept() runs decoded() over the builds folder to index it by build
 * number. Nothing here writes to the channel.
 */
#include "tools/velmora-publish/channel.h"

#include "engine/base/posix.h"
#include "engine/format/canonical.h"
#include "engine/format/crypto.h"
#include "engine/format/decode.h"
#include "engine/format/names.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

namespace velmora::publish {

namespace fs = std::filesystem;

void check(const Manifest& manifest) {
    if (std::optional<std::string> fault = manifest.headerFault())
        throw std::runtime_error(*fault);
    if (std::optional<std::string> fault = manifest.filesFault())
        throw std::runtime_error(*fault);
    if (std::optional<std::string> fault = names(manifest.files).fault)
        throw std::runtime_error(*fault);
}

Manifest open(std::span<const std::byte> signedBytes, const PublicKey& key,
              const std::string& what) {
    // Exactly sizeLimit bytes is already too many. The size comes first, so oversized input is
    // neither verified nor decoded.
    if (signedBytes.size() >= Manifest::sizeLimit)
        throw std::runtime_error(what + " holds " + std::to_string(signedBytes.size()) +
                                 " bytes; a manifest must stay under " +
                                 std::to_string(Manifest::sizeLimit));
    const std::optional<std::span<const std::byte>> body = Manifest::verified(signedBytes, key);
    if (!body)
        throw std::runtime_error(what + " is not signed with this key (another key, or damaged)");
    // Decoding waits for the signature, so bytes that fail it never reach the parser. It stays
    // outside the try, so its exceptions pass without the what prefix.
    const Manifest manifest = decode(text(*body));
    try {
        check(manifest);
    } catch (const std::runtime_error& fault) {
        throw std::runtime_error(what + ": " + fault.what());
    }
    return manifest;
}

std::optional<Current> served(const fs::path& channel, const PublicKey& key) {
    const fs::path file = channel / manifestName;
    if (!entryAt(file))
        return std::nullopt;
    Current out;
    out.signedBytes = load(file);
    const std::optional<std::span<const std::byte>> body = Manifest::verified(out.signedBytes, key);
    if (!body)
        throw std::runtime_error(file.string() +
                                 " is not signed with this key (another key, or damaged): use the "
                                 "key that made the channel, or --reset to start it over");
    out.manifest = decode(text(*body));
    return out;
}

Manifest decoded(const fs::path& file) {
    const Bytes data = load(file);
    const std::optional<Manifest::Parts> parts = Manifest::split(data);
    if (!parts)
        throw std::runtime_error(file.string() + " is not a signed manifest");
    return decode(text(parts->body));
}

std::map<std::int64_t, fs::path, std::greater<>> kept(const fs::path& channel) {
    std::map<std::int64_t, fs::path, std::greater<>> builds;
    const fs::path folder = channel / buildsName;
    // symlink_status does not follow links, so a link to a folder yields an empty map, as an
    // absent folder does. Keys come from the decoded manifest, not the file name: when two files
    // carry build 7, emplace keeps the one iterated first. One file that fails to decode ends the
    // whole call.
    if (fs::is_directory(fs::symlink_status(folder)))
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".vlm" &&
                !entry.path().filename().string().starts_with("."))
                builds.emplace(decoded(entry.path()).build, entry.path());
    return builds;
}

} // namespace velmora::publish
