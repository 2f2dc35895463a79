#include "build.h"

#include "bundle.h"
#include "keys.h"

#include "crypto.h"
#include "descriptor.h"
#include "failure.h"
#include "manifest.h"
#include "store.h"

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
        fail(path);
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
    return signedForm(key.sign(bytes(body)), body);
}

} // namespace

Summary build(const PrivateKey& key, const Release& release, const fs::path& app,
              const fs::path& channel, const Progress& progress) {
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
    manifest.files = scan(app);
    check(manifest.files, release);

    // Every digest text has the same length, so placeholders give the manifest's exact size
    // before a single byte is hashed or written.
    for (Manifest::File& file : manifest.files)
        file.chunks.assign(static_cast<std::size_t>((file.size + chunkSize - 1) / chunkSize),
                           std::string(64, '0'));
    const std::size_t size = Manifest::signatureLine + body(manifest).dump().size();
    if (size >= Manifest::sizeLimit)
        throw std::runtime_error("the manifest would take " + std::to_string(size) +
                                 " bytes; it must stay under " +
                                 std::to_string(Manifest::sizeLimit));

    const fs::path objects = channel / "objects";
    fs::create_directories(objects);
    const mode_t mode = published();

    Summary summary;
    summary.files = static_cast<std::int64_t>(manifest.files.size());
    summary.bytes = manifest.total();
    Bytes buffer(static_cast<std::size_t>(chunkSize)); // the one chunk held in memory
    std::int64_t done = 0; // bytes over all files of the build, not of this file
    for (Manifest::File& file : manifest.files) {
        const fs::path source = app / file.path;
        const std::string filename = source.filename().string();
        // O_NOFOLLOW and the checks below: what is read is the regular file that was scanned.
        const Descriptor input(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!input)
            fail(source);
        struct stat info {};
        if (::fstat(input.get(), &info) != 0)
            fail(source);
        const auto changed = [&] {
            return std::runtime_error(file.path + " changed while it was being published");
        };
        if (!S_ISREG(info.st_mode) || info.st_size != file.size ||
            ((info.st_mode & S_IXUSR) != 0) != file.executable)
            throw changed();
        std::int64_t left = file.size;
        for (std::string& name : file.chunks) {
            const std::span<std::byte> chunk =
                std::span(buffer).first(static_cast<std::size_t>(std::min(chunkSize, left)));
            if (fillOrFail(input.get(), chunk, source) != chunk.size())
                throw changed();
            left -= static_cast<std::int64_t>(chunk.size());
            done += static_cast<std::int64_t>(chunk.size());
            name = digest(chunk);
            const fs::path object = objects / name;
            if (holds(object, chunk)) {
                ++summary.reused;
            } else {
                replace(object, chunk);
                if (::chmod(object.c_str(), mode) != 0)
                    fail(object);
                ++summary.fresh;
            }
            if (progress)
                progress(done, summary.bytes, filename);
        }
        std::byte extra{};
        if (fillOrFail(input.get(), std::span(&extra, 1), source) != 0)
            throw changed();
    }

    const Bytes signedBytes = sign(key, body(manifest).dump());
    // The launcher will accept exactly what it is handed here, or the channel stays as it was.
    // A manifest for a newer launcher is refused by this one as obsolete, after its signature and
    // header have been checked; its file list was checked above.
    try {
        (void)Manifest::parse(signedBytes, PublicKey(key.publicKey()));
    } catch (const Failure& failure) {
        if (failure.kind() != Failure::obsolete || release.minimumLauncher <= launcherVersion)
            throw std::runtime_error(std::string("the manifest fails its own check (") +
                                     failure.what() + "); nothing was published");
    }
    const fs::path current = channel / "current.vlm";
    replace(current, signedBytes);
    if (::chmod(current.c_str(), mode) != 0)
        fail(current);
    return summary;
}

} // namespace velmora::publish
