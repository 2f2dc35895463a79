#include "tools/velmora-publish/build.h"

#include "tools/velmora-codesign/codesign.h"
#include "tools/velmora-publish/bundle.h"
#include "tools/velmora-publish/channel.h"
#include "tools/velmora-publish/growth.h"
#include "tools/velmora-publish/keys.h"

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

// Reads until data is full or the file ends; the count read.
std::size_t fillOrFail(int fd, std::span<std::byte> data, const fs::path& path) {
    const std::int64_t got = readFull(fd, data);
    if (got < 0)
        throwErrno(path);
    return static_cast<std::size_t>(got);
}

// The permissions of a file made the ordinary way (0666 less the umask): the channel is served
// by a web server that must be able to read it, while replaceFile() creates its files 0600.
mode_t servedMode() {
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

// A scanned file open for reading, which must stay the file that was scanned until it has been
// read whole; anything else is refused as a file that changed while it was published.
class Input {
  public:
    // Opens path, which file describes. O_NOFOLLOW and the checks: what is read is the regular
    // file that was scanned.
    Input(fs::path path, const Manifest::File& file)
        : path_(std::move(path)), file_(file),
          input_(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
        if (!input_)
            throwErrno(path_);
        if (::fstat(input_.get(), &opened_) != 0)
            throwErrno(path_);
        if (!S_ISREG(opened_.st_mode) || opened_.st_size != file.size ||
            ((opened_.st_mode & S_IXUSR) != 0) != file.executable)
            throw changed();
    }

    // Fills chunk whole with the file's next bytes.
    void read(std::span<std::byte> chunk) {
        if (fillOrFail(input_.get(), chunk, path_) != chunk.size())
            throw changed();
    }

    // Refuses the file when it goes on after the bytes read, or moved since it was opened.
    void finish() {
        std::byte extra{};
        if (fillOrFail(input_.get(), std::span(&extra, 1), path_) != 0)
            throw changed();
        // A writer that is not done, or a copy in progress, leaves its mark in the times even when
        // the size comes out the same; chunks from two versions would each match their digest.
        struct stat after {};
        if (::fstat(input_.get(), &after) != 0)
            throwErrno(path_);
        if (after.st_size != opened_.st_size || after.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec ||
            after.st_ctim.tv_sec != opened_.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != opened_.st_ctim.tv_nsec)
            throw changed();
    }

  private:
    [[nodiscard]] std::runtime_error changed() const {
        return std::runtime_error(
            file_.path + " changed while it was being published (its size, modification or "
                         "change time moved): let whatever writes the build folder finish, "
                         "then publish again");
    }

    fs::path path_;
    const Manifest::File& file_;
    Descriptor input_;
    struct stat opened_ {};
};

// The objects of one build as they go into the channel's objects folder, one chunk in memory
// at a time, with the summary and the progress over the whole build.
class Objects {
  public:
    // folder: the channel's objects folder; mode: the permissions of each object written. growth
    // and progress must outlive the Objects.
    Objects(fs::path folder, mode_t mode, int level, const Growth& growth, const Progress& progress,
            const Manifest& manifest)
        : folder_(std::move(folder)), mode_(mode), level_(level), growth_(growth),
          progress_(progress), buffer_(static_cast<std::size_t>(chunkSize)) {
        summary_.files = static_cast<std::int64_t>(manifest.files.size());
        summary_.bytes = manifest.total();
    }

    // Reads file, the manifest's index-th, from the bundle app, sets its chunks' digests and puts
    // each chunk in place unless its object already holds it.
    void publish(const fs::path& app, Manifest::File& file, std::size_t index) {
        const fs::path source = app / file.path;
        const std::string filename = source.filename().string();
        Input input(source, file);
        std::int64_t left = file.size;
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            const std::span<std::byte> chunk =
                std::span(buffer_).first(static_cast<std::size_t>(std::min(chunkSize, left)));
            input.read(chunk);
            left -= static_cast<std::int64_t>(chunk.size());
            done_ += static_cast<std::int64_t>(chunk.size());
            file.chunks[k] = digest(chunk);
            // Checked before the object is written: a refused build adds nothing to the channel.
            growth_.chunk(file, index, k);
            put(chunk, file.chunks[k]);
            if (level_ > 0)
                putFrame(chunk, file, k);
            if (progress_)
                progress_(done_, summary_.bytes, filename);
        }
        input.finish();
        // A file none of whose chunks saves anything lists no frames at all.
        if (std::all_of(file.frameLengths.begin(), file.frameLengths.end(),
                        [](std::int64_t length) { return length == 0; }))
            file.frameLengths.clear();
    }

    [[nodiscard]] const Summary& summary() const { return summary_; }

  private:
    // Writes name's object, unless it already holds exactly bytes; whether it wrote.
    bool write(const std::string& name, std::span<const std::byte> bytes) {
        const fs::path object = folder_ / name;
        if (holds(object, bytes))
            return false;
        replaceFile(object, bytes);
        if (::chmod(object.c_str(), mode_) != 0)
            throwErrno(object);
        return true;
    }

    void put(std::span<const std::byte> chunk, const std::string& name) {
        if (write(name, chunk))
            ++summary_.fresh;
        else
            ++summary_.reused;
    }

    // The frame of chunk k of file, beside its object, when it saves enough: listed in
    // frameLengths.
    void putFrame(std::span<const std::byte> chunk, Manifest::File& file, std::size_t k) {
        file.frameLengths.resize(file.chunks.size());
        const Bytes frame = velmora::frameOf(chunk, level_);
        if (frame.size() * 100 > chunk.size() * static_cast<std::size_t>(100 - minimumSaving))
            return;
        (void)write(file.chunks[k] + std::string(frameSuffix), frame);
        file.frameLengths[k] = static_cast<std::int64_t>(frame.size());
        ++summary_.frames;
        summary_.frameBytes += file.frameLengths[k];
        summary_.chunkBytes += static_cast<std::int64_t>(chunk.size());
    }

    fs::path folder_;
    mode_t mode_;
    int level_; // of the frames; 0: none
    const Growth& growth_;
    const Progress& progress_;
    Summary summary_;
    Bytes buffer_;          // the one chunk held in memory
    std::int64_t done_ = 0; // bytes over all files of the build, not of this file
};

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
    Objects objects(channel / objectFolder, mode, release.compress, growth, progress, manifest);
    for (std::size_t i = 0; i < manifest.files.size(); ++i)
        objects.publish(app, manifest.files[i], i);

    const Bytes signedBytes = sign(key, manifestBody(manifest).dump());
    growth.signedForm(signedBytes);
    selfCheck(signedBytes, publicKey, release.minimumLauncher);
    commit(channel, release.build, signedBytes, mode);
    return objects.summary();
}

} // namespace velmora::publish
