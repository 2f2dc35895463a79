#include "updater.h"

#include "cancelled.h"
#include "descriptor.h"
#include "failure.h"
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Free bytes above a chunk that the volume must keep: 64 MiB.
constexpr std::int64_t spaceMargin = 67'108'864;

// The staging file's bytes; any failure to read it is no content.
std::optional<Bytes> staged(const fs::path& path) {
    if (!regular(path))
        return std::nullopt;
    try {
        return load(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

void ensureSpace(const fs::path& root, std::int64_t length) {
    struct statvfs volume {};
    if (::statvfs(root.c_str(), &volume) != 0)
        fail(root);
    const auto available =
        static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
    if (available < length + spaceMargin)
        throw Failure(Failure::noSpace);
}

// The objects that the assembly fetches, in its order: the chunks neither in place in the
// bundle nor at the same place in the installed bundle, proved as the assembly proves them.
std::vector<std::string> needed(const Manifest& manifest, const fs::path& bundle,
                                const fs::path& installed) {
    std::vector<std::string> names;
    for (const Manifest::File& file : manifest.files)
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            const std::int64_t offset = static_cast<std::int64_t>(k) * chunkSize;
            const std::int64_t length = std::min(file.size - offset, chunkSize);
            if (!read(bundle / file.path, offset, length, file.chunks[k]) &&
                (installed.empty() || !read(installed / file.path, offset, length, file.chunks[k])))
                names.push_back("objects/" + file.chunks[k]);
        }
    return names;
}

} // namespace

fs::path Updater::update(std::stop_token stop) {
    const Bytes published = fetch_("current.vlm", stop);
    const Manifest manifest = Manifest::parse(published, key_);
    const std::optional<Installed> installed = current();

    if (installed) {
        const bool same = published == installed->data;
        // The rollback guard: an older or equal build is only the very manifest installed.
        if (installed->manifest.build >= manifest.build && !same)
            throw Failure(Failure::verification);
        if (same) {
            try {
                return offline(stop);
            } catch (const Cancelled&) {
                throw;
            } catch (const std::exception&) {
                // The installed copy no longer matches: the same build is assembled again into
                // the other slot, copying whatever is still intact.
            }
        }
    }

    checkpoint(stop);
    const std::string slot = installed && installed->slot == "A" ? "B" : "A";
    const fs::path slotFolder = root_ / slot;
    const fs::path bundle = slotFolder / bundleName;
    const fs::path staging = slotFolder / stagingName;

    // A staging file equal to the published bytes means an earlier run began this same build
    // here: its chunks are kept and proved in place.
    const std::optional<Bytes> earlier = staged(staging);
    if (earlier != published) {
        std::error_code error;
        if (fs::symlink_status(slotFolder, error).type() != fs::file_type::not_found)
            fs::remove_all(slotFolder);
        directory(slotFolder);
        replace(staging, published);
    }
    directory(slotFolder);
    directory(bundle);

    // With a window, the objects to fetch are named to it first, so that their transfers run
    // ahead of the assembly; what it opens is closed when this run ends.
    Fetch opened;
    if (window) {
        std::vector<std::string> names =
            needed(manifest, bundle, installed ? root_ / installed->slot / bundleName : fs::path());
        if (!names.empty())
            opened = window(std::move(names), slotFolder, stop);
    }
    const Fetch& chunks = opened ? opened : fetch_;

    // Folders whose entries this run may have made, flushed before the slot can become active.
    // root holds the slot's own entry, which must be durable before "active" names the slot.
    std::set<fs::path> folders{root_, slotFolder, bundle};
    const std::int64_t total = manifest.total();
    std::int64_t done = 0; // bytes over all files of the build, not of this file
    for (const Manifest::File& file : manifest.files) {
        checkpoint(stop);
        // Folders outermost first, each made with directory() like the slot itself.
        const fs::path relative(file.path);
        fs::path folder = bundle;
        for (auto piece = relative.begin(); std::next(piece) != relative.end(); ++piece) {
            if (piece->empty())
                continue;
            folder /= *piece;
            directory(folder);
            folders.insert(folder);
        }
        const fs::path target = folder / relative.filename();
        const std::string filename = relative.filename().string();

        if (!regular(target)) {
            struct stat info {};
            if (::stat(target.c_str(), &info) == 0)
                throw Failure(Failure::verification);
            const Descriptor created(
                ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!created)
                fail(target);
        }
        // No O_TRUNC: chunks already in place are proved and kept.
        const Descriptor out(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!out)
            fail(target);

        const fs::path source =
            installed ? root_ / installed->slot / bundleName / file.path : fs::path();
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            checkpoint(stop);
            const std::string& name = file.chunks[k];
            const std::int64_t offset = static_cast<std::int64_t>(k) * chunkSize;
            const std::int64_t length = std::min(file.size - offset, chunkSize);
            if (!read(target, offset, length, name)) {
                ensureSpace(root_, length);
                std::optional<Bytes> chunk;
                if (installed)
                    chunk = read(source, offset, length, name);
                if (!chunk) {
                    report(Phase::installing, done, total, filename);
                    chunk = chunks("objects/" + name, stop);
                    if (static_cast<std::int64_t>(chunk->size()) != length ||
                        digest(*chunk) != name)
                        throw Failure(Failure::verification);
                }
                if (::lseek(out.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
                    fail(target);
                writeAll(out.get(), *chunk, target);
                // Early write-back, so the flush at the end of the file has little left to do.
                if (::sync_file_range(out.get(), offset, length, SYNC_FILE_RANGE_WRITE) != 0)
                    fail(target);
            }
            done += length;
            report(Phase::installing, done, total, filename);
        }

        if (::ftruncate(out.get(), static_cast<off_t>(file.size)) != 0)
            fail(target);
        if (::fchmod(out.get(), file.executable ? 0755 : 0644) != 0)
            fail(target);
        // Flushed before the record can name this slot: a power cut must not lose a file that
        // "active" says is whole.
        if (::fsync(out.get()) != 0)
            fail(target);
    }
    for (const fs::path& folder : folders)
        flushFolder(folder);

    validate(bundle, manifest, Phase::verifying, stop);
    checkpoint(stop);

    Bytes record;
    record.reserve(published.size() + 1);
    record.push_back(static_cast<std::byte>(slot[0]));
    record.insert(record.end(), published.begin(), published.end());
    // Replaced last: until this point every state on disk is still a playable installation.
    replace(root_ / recordName, record);
    return bundle;
}

} // namespace velmora
