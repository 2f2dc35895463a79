/*
 * Holds a publication to a growing build number, or to an exact repetition of the build served.
 * The constructor refuses a lower number and sets same_ only for an equal one; files(), chunk()
 * and signedForm() then compare against the served manifest, and let everything pass while same_
 * is null. Call files() before chunk(), which indexes the served list by position without a bounds
 * check.
 */
#include "tools/velmora-publish/growth.h"

#include "engine/format/names.h"

#include <algorithm>
#include <utility>

namespace velmora::publish {

namespace {

// Why manifest's files cannot be those of published; nothing when they can.
std::optional<std::string> difference(const Manifest& manifest, const Manifest& published) {
    if (manifest.protocolVersion != published.protocolVersion ||
        manifest.minimumLauncher != published.minimumLauncher ||
        manifest.product != published.product)
        return std::string("with another protocol or minimum launcher");
    // Runs to the end of the longer list. With a and c here and a, b and c published, index 1
    // compares c with b and reports that this bundle lacks b.
    for (std::size_t i = 0; i < std::max(manifest.files.size(), published.files.size()); ++i) {
        // Both lists are sorted: the smaller of two paths that differ is the one the other lacks.
        const auto lacking = [](const std::string& path) {
            return "with " + path + ", which this bundle lacks";
        };
        if (i >= manifest.files.size())
            return lacking(published.files[i].path);
        if (i >= published.files.size())
            return "without " + manifest.files[i].path;
        const Manifest::File& a = manifest.files[i];
        const Manifest::File& b = published.files[i];
        if (a.path != b.path)
            return a.path < b.path ? "without " + a.path : lacking(b.path);
        if (a.size != b.size || a.executable != b.executable)
            return "with another " + a.path;
    }
    return std::nullopt;
}

} // namespace

Growth::Growth(std::filesystem::path channel, std::int64_t build, const std::optional<Current>& now)
    : channel_(std::move(channel)), build_(build) {
    if (!now)
        return;
    if (build < now->manifest.build)
        throw refusal(now->manifest.build, "");
    if (build == now->manifest.build)
        same_ = &*now;
}

void Growth::files(const Manifest& manifest) const {
    if (same_)
        if (const std::optional<std::string> why = difference(manifest, same_->manifest))
            throw refusal(same_->manifest.build, " " + *why);
}

void Growth::chunk(const Manifest::File& file, std::size_t index, std::size_t k) const {
    if (same_ && file.chunks[k] != same_->manifest.files[index].chunks[k])
        throw refusal(same_->manifest.build, " with another " + file.path);
}

void Growth::signedForm(const Bytes& signedBytes) const {
    // Ed25519 signing is deterministic, so the same body and key repeat the signature too, and the
    // whole signed form can be compared.
    if (same_ && signedBytes != same_->signedBytes)
        throw refusal(same_->manifest.build, " as another manifest");
}

// Builds the error but leaves throwing to the caller. With build 12 served, it advises --build 13
// or higher.
std::runtime_error Growth::refusal(std::int64_t published, const std::string& why) const {
    return std::runtime_error("the channel already serves build " + std::to_string(published) +
                              " (" + (channel_ / manifestName).string() + ")" + why +
                              "; every launcher that installed it refuses build " +
                              std::to_string(build_) + ", which does not grow: pass --build " +
                              std::to_string(published + 1) +
                              " or higher (or --reset, see build --help)");
}

} // namespace velmora::publish
