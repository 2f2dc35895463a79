#include "tools/velmora-publish/build.h"

#include "tools/velmora-codesign/codesign.h"
#include "tools/velmora-publish/bundle.h"
#include "tools/velmora-publish/channel.h"
#include "tools/velmora-publish/keys.h"

#include "engine/crypto.h"
#include "engine/descriptor.h"
#include "engine/failure.h"
#include "engine/layout.h"
#include "engine/manifest.h"
#include "engine/posix.h"
#include "engine/store.h"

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

namespace velmora::publish {

namespace fs = std::filesystem;

namespace {

// Reads until data is full or the file ends; the count read.
std::size_t fillOrFail(int fd, std::span<std::byte> data, const fs::path& path) {
    const std::int64_t got = fill(fd, data);
    if (got < 0)
        throwErrno(path);
    return static_cast<std::size_t>(got);
}

// The permissions of a file made the ordinary way (0666 less the umask): the channel is served
// by a web server that must be able to read it, while replace() creates its files 0600.
mode_t published() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Whether the object at path holds exactly chunk; compared in small pieces so that no second
// chunk is ever held in memory.
bool holds(const fs::path& path, std::span<const std::byte> chunk) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != static_cast<off_t>(chunk.size()))
        return false;
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return false;
    std::array<std::byte, 65536> piece{};
    for (std::size_t offset = 0; offset < chunk.size();) {
        const std::size_t want = std::min(piece.size(), chunk.size() - offset);
        if (fillOrFail(file.get(), std::span(piece).first(want), path) != want ||
            std::memcmp(piece.data(), chunk.data() + offset, want) != 0)
            return false;
        offset += want;
    }
    return true;
}

// The signed form: base64 signature, one line feed, body.
Bytes sign(const PrivateKey& key, const std::string& body) {
    return signedForm(key.signature(bytes(body)), body);
}

// The refusal of a build number that does not grow.
std::runtime_error stale(const fs::path& channel, std::int64_t published, std::int64_t build,
                         const std::string& why) {
    return std::runtime_error("the channel already serves build " + std::to_string(published) +
                              " (" + (channel / manifestName).string() + ")" + why +
                              "; every launcher that installed it refuses build " +
                              std::to_string(build) + ", which does not grow: pass --build " +
                              std::to_string(published + 1) +
                              " or higher (or --reset, see build --help)");
}

// Why files (scanned, without chunks) cannot give the same manifest as published; nothing when
// they can, provided each chunk's digest comes out the same.
std::optional<std::string> difference(const Manifest& manifest, const Manifest& published) {
    if (manifest.protocolVersion != published.protocolVersion ||
        manifest.minimumLauncher != published.minimumLauncher ||
        manifest.product != published.product)
        return std::string("with another protocol or minimum launcher");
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

// Throws std::system_error (EACCES) naming path and the folder on its way that may not be
// searched, so that a locked parent reads as what it is, not as a failed look-up of path.
void reach(const fs::path& path, const std::string& what) {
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
void prepare(const fs::path& channel) {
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

} // namespace

Summary build(const PrivateKey& key, const Release& release, const fs::path& app,
              const fs::path& channel, const Progress& progress) {
    reach(app, "the bundle");
    reach(channel, "the channel folder");
    // A channel inside the bundle would be published into itself by the next build.
    const fs::path bundle = fs::weakly_canonical(app);
    const fs::path target = fs::weakly_canonical(channel);
    if (std::mismatch(bundle.begin(), bundle.end(), target.begin(), target.end()).first ==
        bundle.end())
        throw std::runtime_error("the channel folder " + channel.string() +
                                 " lies inside the bundle " + app.string());

    Manifest manifest;
    manifest.build = release.build;
    manifest.protocolVersion = release.protocolVersion;
    manifest.product = Manifest::productName;
    manifest.minimumLauncher = release.minimumLauncher;
    // A lower build is refused before the bundle is read at all.
    const PublicKey publicKey(key.publicKey());
    // --reset starts the channel over: what it served, even under another key, does not count.
    const std::optional<Current> now = release.reset ? std::nullopt : current(channel, publicKey);
    const Manifest* same = nullptr; // the published manifest this one must equal, byte for byte
    if (now) {
        if (release.build < now->manifest.build)
            throw stale(channel, now->manifest.build, release.build, "");
        if (release.build == now->manifest.build)
            same = &now->manifest;
    }

    manifest.files = scan(app);
    // Every digest text has the same length, so placeholders give the manifest's exact size
    // before a single byte is hashed or written; they also pass the chunk rules, so the check
    // below judges everything else of the manifest that will be signed.
    for (Manifest::File& file : manifest.files)
        file.chunks.assign(static_cast<std::size_t>((file.size + chunkSize - 1) / chunkSize),
                           std::string(64, '0'));
    check(manifest);
    if (same)
        if (const std::optional<std::string> why = difference(manifest, *same))
            throw stale(channel, same->build, release.build, " " + *why);
    // What every launcher's verifier will refuse after downloading the whole build.
    if (const std::optional<std::string> why = codesign::refusal(app))
        throw std::runtime_error("the launcher's code-signature verifier refuses the bundle: " +
                                 *why);
    const std::size_t size = Manifest::signatureLine + body(manifest).dump().size();
    if (size >= Manifest::sizeLimit)
        throw std::runtime_error("the manifest would take " + std::to_string(size) +
                                 " bytes; it must stay under " +
                                 std::to_string(Manifest::sizeLimit));

    prepare(channel);
    const fs::path objects = channel / objectFolder;
    const mode_t mode = published();

    Summary summary;
    summary.files = static_cast<std::int64_t>(manifest.files.size());
    summary.bytes = manifest.total();
    Bytes buffer(static_cast<std::size_t>(chunkSize)); // the one chunk held in memory
    std::int64_t done = 0; // bytes over all files of the build, not of this file
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        Manifest::File& file = manifest.files[i];
        const fs::path source = app / file.path;
        const std::string filename = source.filename().string();
        // O_NOFOLLOW and the checks below: what is read is the regular file that was scanned.
        const Descriptor input(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!input)
            throwErrno(source);
        struct stat info {};
        if (::fstat(input.get(), &info) != 0)
            throwErrno(source);
        const auto changed = [&] {
            return std::runtime_error(
                file.path + " changed while it was being published (its size, modification or "
                            "change time moved): let whatever writes the build folder finish, "
                            "then publish again");
        };
        if (!S_ISREG(info.st_mode) || info.st_size != file.size ||
            ((info.st_mode & S_IXUSR) != 0) != file.executable)
            throw changed();
        std::int64_t left = file.size;
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            std::string& name = file.chunks[k];
            const std::span<std::byte> chunk =
                std::span(buffer).first(static_cast<std::size_t>(std::min(chunkSize, left)));
            if (fillOrFail(input.get(), chunk, source) != chunk.size())
                throw changed();
            left -= static_cast<std::int64_t>(chunk.size());
            done += static_cast<std::int64_t>(chunk.size());
            name = digest(chunk);
            // Checked before the object is written: a refused build adds nothing to the channel.
            if (same && name != same->files[i].chunks[k])
                throw stale(channel, same->build, release.build, " with another " + file.path);
            const fs::path object = objects / name;
            if (holds(object, chunk)) {
                ++summary.reused;
            } else {
                replace(object, chunk);
                if (::chmod(object.c_str(), mode) != 0)
                    throwErrno(object);
                ++summary.fresh;
            }
            if (progress)
                progress(done, summary.bytes, filename);
        }
        std::byte extra{};
        if (fillOrFail(input.get(), std::span(&extra, 1), source) != 0)
            throw changed();
        // A writer that is not done, or a copy in progress, leaves its mark in the times even when
        // the size comes out the same; chunks from two versions would each match their digest.
        struct stat after {};
        if (::fstat(input.get(), &after) != 0)
            throwErrno(source);
        if (after.st_size != info.st_size || after.st_mtim.tv_sec != info.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != info.st_mtim.tv_nsec ||
            after.st_ctim.tv_sec != info.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != info.st_ctim.tv_nsec)
            throw changed();
    }

    const Bytes signedBytes = sign(key, body(manifest).dump());
    // The launcher will accept exactly what it is handed here, or the channel stays as it was.
    // A manifest for a newer launcher is refused by this one as obsolete, after its signature and
    // header have been checked; its file list was checked above.
    if (same && signedBytes != now->signedBytes)
        throw stale(channel, same->build, release.build, " as another manifest");
    try {
        (void)Manifest::parse(signedBytes, publicKey);
    } catch (const Failure& failure) {
        if (failure.kind() != Failure::obsolete || release.minimumLauncher <= launcherVersion)
            throw std::runtime_error(std::string("the manifest fails its own check (") +
                                     failure.what() + "); nothing was published");
    }
    // Kept for prune, which must know the objects of earlier builds; launchers never read it.
    const fs::path builds = channel / "builds";
    makeFolder(builds);
    const fs::path kept = builds / (std::to_string(release.build) + ".vlm");
    replace(kept, signedBytes);
    if (::chmod(kept.c_str(), mode) != 0)
        throwErrno(kept);
    const fs::path current = channel / manifestName;
    replace(current, signedBytes);
    if (::chmod(current.c_str(), mode) != 0)
        throwErrno(current);
    return summary;
}

} // namespace velmora::publish
