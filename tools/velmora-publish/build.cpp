#include "tools/velmora-publish/build.h"

#include "tools/velmora-codesign/codesign.h"
#include "tools/velmora-publish/bundle.h"
#include "tools/velmora-publish/channel.h"
#include "tools/velmora-publish/growth.h"
#include "tools/velmora-publish/keys.h"
#include "tools/velmora-publish/objects.h"

#include "engine/base/descriptor.h"
#include "engine/base/posix.h"
#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/format/digest.h"
#include "engine/format/frame_codec.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "engine/store/folders.h"
#include "engine/store/proofs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace velmora::publish {

namespace fs = std::filesystem;

namespace {

// The permissions of a file made the ordinary way (0666 less the umask): the channel is served
// by a web server that must be able to read it, while replaceFile() creates its files 0600.
mode_t servedMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The signed form: base64 signature, one line feed, body.
Bytes sign(const PrivateKey& key, const std::string& body) {
    return signedForm(key.signature(bytes(body)), body);
}

// Throws std::system_error (EACCES) naming path and the folder on its way that may not be
// searched, so that a locked parent reads as what it is, not as a failed look-up of path.
void refuseUnsearchable(const fs::path& path, const std::string& what) {
    const fs::path absolute = fs::absolute(path).lexically_normal();
    fs::path folder;
    for (const fs::path& piece : absolute.parent_path()) {
        folder /= piece;
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return; // what is missing is made, or reported, on the way there
        if (::access(folder.c_str(), X_OK) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot reach " + what + " " + path.string() + ": the folder " +
                                        folder.string() + " may not be searched");
    }
}

// Makes the channel's folders and proves that both can be written, before a byte is hashed.
void prepareChannel(const fs::path& channel) {
    const fs::path objects = channel / objectFolder;
    std::error_code error;
    fs::create_directories(objects, error);
    if (error)
        throw std::system_error(error, "cannot make the channel folder " + objects.string());
    for (const fs::path& folder : {channel, objects})
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "the channel folder " + folder.string() +
                                        " cannot be written; publish into a folder you may write");
}

// The bundle and the channel folder where they can be reached, and apart: a channel inside the
// bundle would be published into itself by the next build.
void refuseMisplaced(const fs::path& app, const fs::path& channel) {
    refuseUnsearchable(app, "the bundle");
    refuseUnsearchable(channel, "the channel folder");
    const fs::path bundle = fs::weakly_canonical(app);
    const fs::path target = fs::weakly_canonical(channel);
    if (std::mismatch(bundle.begin(), bundle.end(), target.begin(), target.end()).first ==
        bundle.end())
        throw std::runtime_error("the channel folder " + channel.string() +
                                 " lies inside the bundle " + app.string());
}

// The manifest of the bundle app under release, after every rule that a launcher applies. Every
// digest text has the same length, so placeholders give the manifest's exact size before a
// single byte is hashed or written; they also pass the chunk rules, so the check judges
// everything else of the manifest that will be signed.
Manifest planned(const Release& release, const fs::path& app) {
    Manifest manifest;
    manifest.build = release.build;
    manifest.protocolVersion = release.protocolVersion;
    manifest.product = Manifest::productName;
    manifest.minimumLauncher = release.minimumLauncher;
    manifest.files = scan(app);
    for (Manifest::File& file : manifest.files)
        file.chunks.assign(static_cast<std::size_t>(Manifest::File::chunkCount(file.size)),
                           std::string(64, '0'));
    check(manifest);
    return manifest;
}

// What every launcher would refuse beyond the manifest's rules: a bundle its code-signature
// verifier refuses, after downloading the whole build, and a manifest over the size limit.
void refuseUnacceptable(const fs::path& app, const Manifest& manifest) {
    if (const std::optional<std::string> why = codesign::refusal(app))
        throw std::runtime_error("the launcher's code-signature verifier refuses the bundle: " +
                                 *why);
    const std::size_t size = Manifest::signatureLine + manifestBody(manifest).dump().size();
    if (size >= Manifest::sizeLimit)
        throw std::runtime_error("the manifest would take " + std::to_string(size) +
                                 " bytes; it must stay under " +
                                 std::to_string(Manifest::sizeLimit));
}

// The launcher will accept exactly what it is handed here, or the channel stays as it was. A
// manifest for a newer launcher is refused by this one as obsolete, after its signature and
// header have been checked; its file list was checked by planned().
void selfCheck(const Bytes& signedBytes, const PublicKey& key, std::int64_t minimumLauncher) {
    try {
        (void)Manifest::parse(signedBytes, key);
    } catch (const Failure& failure) {
        if (failure.kind() != Failure::obsolete || minimumLauncher <= launcherVersion)
            throw std::runtime_error(std::string("the manifest fails its own check (") +
                                     failure.what() + "); nothing was published");
    }
}

// Puts the signed manifest in place: first builds/<build>.vlm, kept for prune, which must know
// the objects of earlier builds (launchers never read it), then current.vlm, last.
void commit(const fs::path& channel, std::int64_t build, const Bytes& signedBytes, mode_t mode) {
    const fs::path builds = channel / buildsName;
    makeFolder(builds);
    for (const fs::path& path :
         {builds / (std::to_string(build) + ".vlm"), channel / manifestName}) {
        replaceFile(path, signedBytes);
        if (::chmod(path.c_str(), mode) != 0)
            throwErrno(path);
    }
}

} // namespace

Summary build(const PrivateKey& key, const Release& release, const fs::path& app,
              const fs::path& channel, const Progress& progress) {
    refuseMisplaced(app, channel);
    const PublicKey publicKey(key.publicKey());
    // --reset starts the channel over: what it served, even under another key, does not count.
    const std::optional<Current> now = release.reset ? std::nullopt : served(channel, publicKey);
    const Growth growth(channel, release.build, now);
    Manifest manifest = planned(release, app);
    growth.files(manifest);
    refuseUnacceptable(app, manifest);

    prepareChannel(channel);
    const mode_t mode = servedMode();
    const Bases bases(channel, release.build, release.compress > 0 ? release.deltas : 0);
    Objects objects(channel, mode, release.compress, growth, progress, bases, manifest);
    for (std::size_t i = 0; i < manifest.files.size(); ++i)
        objects.publish(app, manifest.files[i], i);
    const Summary summary = objects.finish(manifest);

    const Bytes signedBytes = sign(key, manifestBody(manifest).dump());
    growth.signedForm(signedBytes);
    selfCheck(signedBytes, publicKey, release.minimumLauncher);
    commit(channel, release.build, signedBytes, mode);
    return summary;
}

} // namespace velmora::publish
