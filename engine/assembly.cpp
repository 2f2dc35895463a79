#include "assembly.h"

#include "body.h"
#include "cancelled.h"
#include "failure.h"
#include "pool.h"
#include "store.h"
#include "writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

namespace {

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

// Chunk k of a file: where it starts and how long it is, in bytes.
struct Range {
    std::int64_t offset;
    std::int64_t length;
};

Range range(const Manifest::File& file, std::size_t k) {
    const std::int64_t offset = static_cast<std::int64_t>(k) * chunkSize;
    return {offset, std::min(file.size - offset, chunkSize)};
}

// One run of assemble().
class Assembly {
  public:
    Assembly(const Slot& slot, const Manifest& manifest,
             const std::optional<Updater::Installed>& installed, const Updater::Fetch& fetch,
             const Updater::Space& space, const Progress& report, const fs::path& root,
             const std::stop_token& stop)
        : slot_(slot), manifest_(manifest), fetch_(fetch), space_(space), report_(report),
          root_(root), stop_(stop), total_(manifest.total()),
          active_(installed ? root / installed->slot / Updater::bundleName : fs::path()),
          pool_(hashThreads()), proofs_(pool_, 2 * hashThreads(), proofSource()),
          writer_(writeBudget) {}

    void run() {
        for (const Manifest::File& file : manifest_.files)
            assemble(file);
        writer_.finish();
        for (const fs::path& folder : folders_)
            flushFolder(folder);
    }

  private:
    // The proofs of every chunk of the build, in manifest order, for the hashing threads.
    Ahead<Source>::Source proofSource() {
        return [this, file = std::size_t{0},
                k = std::size_t{0}]() mutable -> std::optional<Ahead<Source>::Job> {
            while (file < manifest_.files.size() && k >= manifest_.files[file].chunks.size()) {
                ++file;
                k = 0;
            }
            if (file == manifest_.files.size())
                return std::nullopt;
            const Manifest::File& entry = manifest_.files[file];
            const Range r = range(entry, k);
            fs::path target = slot_.bundle / entry.path;
            fs::path source = active_.empty() ? fs::path() : active_ / entry.path;
            ++k;
            return [target = std::move(target), source = std::move(source), r,
                    name = entry.chunks[k - 1], stop = stop_] {
                checkpoint(stop);
                if (holds(target, r.offset, r.length, name))
                    return Source::inPlace;
                if (!source.empty() && holds(source, r.offset, r.length, name))
                    return Source::active;
                return Source::fetched;
            };
        };
    }

    // Makes the file's folders outermost first, each once per run; returns the last.
    fs::path folders(const fs::path& relative) {
        fs::path folder = slot_.bundle;
        for (auto piece = relative.begin(); std::next(piece) != relative.end(); ++piece) {
            if (piece->empty())
                continue;
            folder /= *piece;
            if (folders_.insert(folder).second)
                directory(folder);
        }
        return folder;
    }

    // The file at target, created empty when nothing stands there; a regular file already
    // there stays, with its content.
    static std::shared_ptr<const Target> open(const fs::path& target) {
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
        auto file = std::make_shared<Target>();
        file->out.reset(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        file->path = target;
        if (!file->out)
            fail(target);
        return file;
    }

    void assemble(const Manifest::File& file) {
        checkpoint(stop_);
        const fs::path relative(file.path);
        const fs::path target = folders(relative) / relative.filename();
        filename_ = relative.filename().string();
        const std::shared_ptr<const Target> out = open(target);
        source_.reset();
        sourceTried_ = false;
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            checkpoint(stop_);
            const std::optional<Source> found = proofs_.next();
            obtain(file, k, out, *found);
        }
        writer_.close(out, file.size, file.executable);
    }

    // The active slot's copy of the file being assembled, opened once; nothing when it cannot be.
    std::shared_ptr<const Descriptor> activeFile(const Manifest::File& file) {
        if (!sourceTried_) {
            sourceTried_ = true;
            const fs::path path = active_ / file.path;
            auto in = std::make_shared<Descriptor>(
                ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (*in)
                source_ = std::move(in);
        }
        return source_;
    }

    void obtain(const Manifest::File& file, std::size_t k, const std::shared_ptr<const Target>& out,
                Source found) {
        const Range r = range(file, k);
        const std::string& name = file.chunks[k];
        if (found != Source::inPlace) {
            ensureSpace(r.length);
            const std::shared_ptr<const Descriptor> source =
                found == Source::active ? activeFile(file) : nullptr;
            if (source)
                writer_.copy(out, source, r.offset, r.length);
            else
                writer_.write(out, r.offset, fetched(name, r.length));
        }
        done_ += r.length;
        report_(Phase::installing, done_, total_, filename_);
    }

    void ensureSpace(std::int64_t length) const {
        const std::optional<std::int64_t> available = space_(root_);
        if (available && *available < length + spaceMargin)
            throw Failure(Failure::noSpace);
    }

    // A chunk from the channel, proved by its length and by the digest taken as it arrived.
    Bytes fetched(const std::string& name, std::int64_t length) {
        report_(Phase::installing, done_, total_, filename_);
        Body body = fetch_("objects/" + name, stop_);
        if (static_cast<std::int64_t>(body.bytes.size()) != length || body.digest != name)
            throw Failure(Failure::verification);
        return std::move(body.bytes);
    }

    const Slot& slot_;
    const Manifest& manifest_;
    const Updater::Fetch& fetch_;
    const Updater::Space& space_;
    const Progress& report_;
    const fs::path& root_;
    const std::stop_token& stop_;
    const std::int64_t total_;
    const fs::path active_; // the installed bundle, or empty
    std::int64_t done_ = 0; // bytes over all files of the build, not of this file
    std::string filename_;
    std::shared_ptr<const Descriptor> source_;
    bool sourceTried_ = false;
    // Folders whose entries this run may have made, flushed before the slot can become active.
    // root holds the slot's own entry, which must be durable before "active" names the slot.
    std::set<fs::path> folders_{root_, slot_.folder, slot_.bundle};

    // Declared in this order so that they go in the reverse one: the writer first finishes
    // what was reported, then the proofs ahead are abandoned, then the hashing threads end.
    Pool pool_;
    Ahead<Source> proofs_;
    Writer writer_;
};

} // namespace

Slot prepare(const fs::path& root, const std::optional<Updater::Installed>& installed,
             std::span<const std::byte> published) {
    Slot slot;
    slot.letter = installed && installed->slot == "A" ? "B" : "A";
    slot.folder = root / slot.letter;
    slot.bundle = slot.folder / Updater::bundleName;
    slot.staging = slot.folder / Updater::stagingName;

    // A staging file equal to the published bytes means an earlier run began this same build
    // here: its chunks are kept and proved in place.
    const std::optional<Bytes> earlier = staged(slot.staging);
    if (!earlier ||
        !std::equal(earlier->begin(), earlier->end(), published.begin(), published.end())) {
        std::error_code error;
        if (fs::symlink_status(slot.folder, error).type() != fs::file_type::not_found)
            fs::remove_all(slot.folder);
        directory(slot.folder);
        replace(slot.staging, published);
    }
    directory(slot.folder);
    directory(slot.bundle);
    return slot;
}

void assemble(const Slot& slot, const Manifest& manifest,
              const std::optional<Updater::Installed>& installed, const Updater::Fetch& fetch,
              const Updater::Space& space, const Progress& report, const fs::path& root,
              const std::stop_token& stop) {
    Assembly(slot, manifest, installed, fetch, space, report, root, stop).run();
}

} // namespace velmora
