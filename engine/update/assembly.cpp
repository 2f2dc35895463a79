#include "engine/update/assembly.h"

#include "engine/base/pool.h"
#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/nospace.h"
#include "engine/format/digest.h"
#include "engine/format/names.h"
#include "engine/net/body.h"
#include "engine/net/spool.h"
#include "engine/store/buffers.h"
#include "engine/store/folders.h"
#include "engine/store/proofs.h"
#include "engine/store/writer.h"
#include "engine/update/validate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The staging file's bytes; any failure to read it is no content.
std::optional<Bytes> staged(const fs::path& path) {
    if (!isRegular(path))
        return std::nullopt;
    try {
        return load(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// The proofs of every chunk of the build, in manifest order, for the hashing threads: in place
// in the slot, at the same place in the active bundle (empty: none), or to be fetched.
Lookahead<Origin>::Generator proofs(const Slot& slot, const Manifest& manifest,
                                    const fs::path& active, const std::stop_token& stop) {
    return [&slot, &manifest, active, stop,
            walk = ChunkWalk(manifest)]() mutable -> std::optional<Lookahead<Origin>::Job> {
        const auto at = walk.next();
        if (!at)
            return std::nullopt;
        const auto [file, k] = *at;
        const Manifest::File& entry = manifest.files[file];
        const Manifest::Range r = entry.chunkRange(k);
        fs::path target = slot.bundle / entry.path;
        fs::path source = active.empty() ? fs::path() : active / entry.path;
        return [target = std::move(target), source = std::move(source), r, name = entry.chunks[k],
                stop] {
            checkpoint(stop);
            if (holds(target, r.offset, r.length, name))
                return Origin::inPlace;
            if (!source.empty() && holds(source, r.offset, r.length, name))
                return Origin::active;
            return Origin::fetched;
        };
    };
}

fs::path activeBundle(const fs::path& root, const std::optional<Updater::Installed>& installed) {
    return installed ? root / installed->slot / bundleName : fs::path();
}

// Whether any file of the build stands in the slot or in the active bundle. When none does (a
// fresh install), every chunk is fetched and there is nothing to prove.
bool anything(const Slot& slot, const Manifest& manifest, const fs::path& active) {
    std::error_code error;
    for (const Manifest::File& file : manifest.files)
        if (fs::exists(fs::symlink_status(slot.bundle / file.path, error)) ||
            (!active.empty() && fs::exists(fs::symlink_status(active / file.path, error))))
            return true;
    return false;
}

// The source of every chunk of the build, in manifest order. A thread of its own drives the
// proofs on the hashing threads through the whole build as fast as they go, not as fast as the
// assembly takes them, so that every object to fetch is known early (for a window of transfers)
// while the assembly already puts in the chunks proved so far. A proof never looks at a range
// that the assembly writes before taking that proof.
class Sources {
  public:
    // Every chunk fetched: nothing to prove.
    explicit Sources(std::size_t chunks) : fetched_(chunks, Origin::fetched) {}

    // Abandons, when it goes, the proofs not yet begun; those under way (one chunk each) end
    // first.
    Sources(Pool& pool, Lookahead<Origin>::Generator proofs)
        : proved_(std::in_place, pool, 2 * hashThreads(), std::move(proofs)) {}

    // The source of chunk i of the build, waiting for its proof; rethrows what a proof before it
    // threw (Cancelled).
    [[nodiscard]] Origin at(std::size_t i) {
        const std::optional<Origin> found =
            proved_ ? proved_->at(i)
                    : (i < fetched_.size() ? std::optional(fetched_[i]) : std::nullopt);
        // The proofs gave fewer sources than the build has chunks: never for one manifest.
        if (!found)
            throw Failure(Failure::verification);
        return *found;
    }

    // Whether every source is known.
    [[nodiscard]] bool complete() { return !proved_ || proved_->complete(); }

    // Every source, waiting for the last; rethrows what a proof threw.
    [[nodiscard]] const std::vector<Origin>& all() { return proved_ ? proved_->all() : fetched_; }

  private:
    std::vector<Origin> fetched_;
    std::optional<BackgroundLookahead<Origin>> proved_;
};

// Where a chunk goes: its file's place in the manifest, and its number in that file.
struct Place {
    std::size_t file;
    std::size_t k;
};

// Each chunk of the build from chunk number from on whose source is a download ("objects/" and
// its name, its length and the bytes of the build from there before it), in manifest order, and
// where each goes.
std::pair<std::vector<ObjectRef>, std::vector<Place>>
toFetch(const Manifest& manifest, const std::vector<Origin>& sources, std::size_t from) {
    std::vector<ObjectRef> objects;
    std::vector<Place> places;
    std::size_t next = 0;
    std::int64_t at = 0; // bytes of the build from chunk from on
    for (std::size_t f = 0; f < manifest.files.size(); ++f) {
        const Manifest::File& file = manifest.files[f];
        for (std::size_t k = 0; k < file.chunks.size(); ++k, ++next) {
            if (next < from)
                continue;
            const std::int64_t length = file.chunkRange(k).length;
            if (next < sources.size() && sources[next] == Origin::fetched) {
                objects.push_back({objectName(file.chunks[k]), length, at});
                places.push_back({f, k});
            }
            at += length;
        }
    }
    return {std::move(objects), std::move(places)};
}

// One run of assemble().
class Assembler {
  public:
    explicit Assembler(const Assembly& in)
        : slot_(in.slot), manifest_(in.manifest), fetch_(in.fetch), space_(in.space),
          report_(in.report), root_(in.root), stop_(in.stop), window_(in.window),
          total_(in.manifest.total()), active_(activeBundle(in.root, in.installed)),
          pool_(hashThreads()), sources_(sources()), writer_(writeBudget, finished(in.proving)) {
        // The spool keeps the margin free that the assembly checks for: it never takes the room
        // of a chunk the run puts in place before a spooled body's turn.
        if (window_)
            spool_ = std::make_shared<Spool>(
                slot_.folder, [this] { return space_(root_); }, spaceMargin);
    }

    std::unique_ptr<Flushes> run() {
        try {
            for (const Manifest::File& file : manifest_.files)
                assemble(file);
        } catch (const Failure& failure) {
            // A full volume has no room for them either.
            if (failure.kind() != Failure::noSpace)
                keepUntaken();
            throw;
        } catch (...) {
            keepUntaken();
            throw;
        }
        sweep();
        std::vector<std::string> files = writer_.finish();
        return std::make_unique<Flushes>(
            std::move(files), std::vector<fs::path>(folders_.begin(), folders_.end()), stop_);
    }

  private:
    // What the writer tells of each file it finished: its proofs for the validation may begin.
    static std::function<void(const Target&)> finished(EarlyProofs* proving) {
        if (!proving)
            return {};
        return [proving](const Target& target) { proving->finished(target.file + 1); };
    }

    std::unique_ptr<Sources> sources() {
        if (!anything(slot_, manifest_, active_)) {
            std::size_t chunks = 0;
            for (const Manifest::File& file : manifest_.files)
                chunks += file.chunks.size();
            return std::make_unique<Sources>(chunks);
        }
        return std::make_unique<Sources>(pool_, proofs(slot_, manifest_, active_, stop_));
    }

    // With a window to open: opens it once every source is known, over the objects to fetch from
    // the chunk being obtained on. A download whose turn comes before that (wait) is made by fetch
    // rather than wait for the proofs of the rest of the build, which in a delta of a large build
    // can take longer than the download; unless every download must go through the window: it
    // then waits for the proofs.
    void openWindow(bool wait) {
        if (!window_ || opened_)
            return;
        if (!sources_->complete() && !(wait && !window_.fetchFirst))
            return;
        opened_ = true;
        auto [objects, places] = toFetch(manifest_, sources_->all(), next_ - 1);
        if (!objects.empty()) {
            transfers_ = window_.open(std::move(objects), spool_, stop_);
            places_ = std::move(places);
        }
    }

    // After a stop or a failure: the bodies the window received whole and the run did not take
    // are put in place, each once its length and digest prove it to be its chunk, so that the
    // next run of the same build finds them there instead of fetching them again. Written here,
    // after the writer's own jobs, straight into their files (made as the assembly makes them),
    // without a flush: the next run proves what it finds. Nothing of this may hide the run's own
    // error: a chunk that cannot be put in place is left to be fetched again.
    void keepUntaken() noexcept {
        if (!transfers_.untaken)
            return;
        try {
            writer_.drain();
        } catch (const std::exception&) {
            return; // the writer failed: the slot's files are not to be written any more
        }
        std::vector<std::pair<std::size_t, ReceivedBody>> bodies;
        try {
            bodies = transfers_.untaken();
        } catch (const std::exception&) {
            return;
        }
        for (auto& [index, held] : bodies) {
            try {
                put(places_.at(index), held.take());
            } catch (const std::exception&) {
                // Left to be fetched again.
            }
        }
    }

    // Writes body at its place when it is that chunk.
    void put(const Place& at, const Body& body) {
        const Manifest::File& file = manifest_.files[at.file];
        const Manifest::Range r = file.chunkRange(at.k);
        if (static_cast<std::int64_t>(body.bytes.size()) != r.length ||
            body.digest != file.chunks[at.k])
            return;
        const fs::path relative(file.path);
        const std::shared_ptr<const Target> out =
            open(folders(relative) / relative.filename(), at.file);
        writeAllAt(out->out.get(), body.bytes, r.offset, out->path);
    }

    // Makes the file's folders outermost first, each once per run and with one mkdir, so that
    // the cost grows with the number of distinct folders, not with their depth; returns the
    // last.
    fs::path folders(const fs::path& relative) {
        fs::path folder = slot_.bundle;
        for (auto piece = relative.begin(); std::next(piece) != relative.end(); ++piece) {
            if (piece->empty())
                continue;
            folder /= *piece;
            // Its parent is the bundle or was made just before: one level is enough.
            if (folders_.insert(folder).second)
                makeSubfolder(folder);
        }
        return folder;
    }

    // The file at target for writing, created empty when nothing stands there (O_EXCL: never
    // over an entry that appeared meanwhile); a regular file already there stays, with its
    // content (no O_TRUNC: chunks already in place are proved and kept).
    static std::shared_ptr<const Target> open(const fs::path& target, std::size_t index) {
        auto file = std::make_shared<Target>();
        file->path = target;
        file->file = index;
        if (isRegular(target)) {
            file->out.reset(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        } else {
            struct stat info {};
            if (::stat(target.c_str(), &info) == 0)
                throw Failure(Failure::verification);
            file->out.reset(
                ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644));
        }
        if (!file->out)
            throwErrno(target);
        return file;
    }

    void assemble(const Manifest::File& file) {
        checkpoint(stop_);
        const fs::path relative(file.path);
        const fs::path target = folders(relative) / relative.filename();
        filename_ = relative.filename().string();
        const std::shared_ptr<const Target> out =
            open(target, static_cast<std::size_t>(&file - manifest_.files.data()));
        source_.reset();
        sourceTried_ = false;
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            checkpoint(stop_);
            const Origin found = sources_->at(next_++);
            openWindow(false);
            obtain(file, k, out, found);
        }
        writer_.close(out, file.size, file.executable);
    }

    // Removes every entry of the bundle being assembled that the manifest does not list: a
    // hidden file a file browser left, a link, a folder no listed file needs. Links are removed,
    // never followed, and the active slot is never touched. Without this, a stray entry in a
    // slot kept for its staging file would fail every later validation of the same build.
    void sweep() const {
        // Views of the manifest's own paths: a build of many small files costs no second copy.
        std::unordered_set<std::string_view> files;
        std::set<std::string> needed; // folders that hold a listed file, at any depth
        for (const Manifest::File& file : manifest_.files) {
            files.insert(file.path);
            for (fs::path folder = fs::path(file.path).parent_path(); !folder.empty();
                 folder = folder.parent_path())
                if (!needed.insert(folder.string()).second)
                    break;
        }
        std::vector<fs::path> strays;
        walk(slot_.bundle,
             [&](const fs::path& path, std::string_view relative, fs::file_type type) {
                 if (type == fs::file_type::directory && needed.contains(std::string(relative)))
                     return true;
                 if (type == fs::file_type::regular && files.contains(relative))
                     return true;
                 strays.push_back(path);
                 return false;
             });
        // remove_all removes a link itself, not what it points to.
        for (const fs::path& stray : strays)
            fs::remove_all(stray);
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
                Origin found) {
        const Manifest::Range r = file.chunkRange(k);
        const std::string& name = file.chunks[k];
        if (found != Origin::inPlace) {
            ensureSpace(r.length);
            const std::shared_ptr<const Descriptor> source =
                found == Origin::active ? activeFile(file) : nullptr;
            if (source)
                writer_.copy(out, source, r.offset, r.length);
            else
                writer_.write(out, r.offset, fetched(name, r.length));
        }
        done_ += r.length;
        report_(Phase::installing, done_, total_, filename_);
    }

    // Refuses the chunk unless the volume keeps spaceMargin beyond it, counted as a run that
    // puts one chunk after another in place would count it: the spool's bodies do not take the
    // room of the chunk being placed, and what the writer still has to write does.
    void ensureSpace(std::int64_t length) {
        const std::int64_t needed = length + spaceMargin;
        // Asked before the volume: a job the writer ends meanwhile is then counted twice, never
        // not at all.
        const std::int64_t pending = writer_.pending();
        const std::optional<std::int64_t> available = free();
        if (!available || *available - pending >= needed)
            return;
        // Close to the margin the figure must be exact, and the job under way counts whole
        // until it is done: what the writer holds goes to the volume first.
        writer_.drain();
        const std::optional<std::int64_t> exact = free();
        if (exact && *exact < needed)
            throw Failure(Failure::noSpace);
    }

    // The free bytes of the volume, with what the spool holds counted as free.
    std::optional<std::int64_t> free() const { return spool_ ? spool_->free() : space_(root_); }

    // A chunk from the channel, proved by its length and by the digest taken as it arrived.
    Bytes fetched(const std::string& name, std::int64_t length) {
        report_(Phase::installing, done_, total_, filename_);
        openWindow(true);
        // With a window the body is taken only once the writer can have it at once: until then
        // the window holds it, so no third body waits here while the writer has one and the
        // window receives another (the bodies then are the window's and the writer's, 16 MiB).
        // Without one, the download itself overlaps the write of the chunk before.
        if (transfers_.fetch)
            writer_.room(length);
        Body body = (transfers_.fetch ? transfers_.fetch : fetch_)(objectName(name), stop_);
        if (static_cast<std::int64_t>(body.bytes.size()) != length || body.digest != name)
            throw Failure(Failure::verification);
        return std::move(body.bytes);
    }

    const Slot& slot_;
    const Manifest& manifest_;
    const Fetch& fetch_;
    const Updater::Space& space_;
    const Progress& report_;
    const fs::path& root_;
    const std::stop_token stop_;
    const Window& window_;
    const std::int64_t total_;
    const fs::path active_; // the installed bundle, or empty
    std::int64_t done_ = 0; // bytes over all files of the build, not of this file
    std::string filename_;
    std::size_t next_ = 0; // the chunk of the build whose source is taken next
    bool opened_ = false;  // the window was opened, or there was nothing to fetch through it
    std::shared_ptr<Spool> spool_; // with a window
    Opened transfers_;             // what the window opened for this run
    std::vector<Place> places_;    // of the objects announced to the window
    std::shared_ptr<const Descriptor> source_;
    bool sourceTried_ = false;
    // Folders whose entries this run may have made, flushed before the slot can become active.
    // root holds the slot's own entry, which must be durable before "active" names the slot.
    std::set<fs::path> folders_{root_, slot_.folder, slot_.bundle};

    // Declared in this order so that they go in the reverse one: the writer first finishes
    // what was reported, then the proofs ahead are abandoned, then the hashing threads end, then
    // the bodies' buffers kept for this run are freed.
    Buffers::Reuse keep_{Buffers::chunks()};
    Pool pool_;
    std::unique_ptr<Sources> sources_;
    Writer writer_;
};

} // namespace

Slot prepare(const fs::path& root, const std::optional<Updater::Installed>& installed,
             std::span<const std::byte> published) {
    Slot slot;
    slot.letter = installed && installed->slot == "A" ? "B" : "A";
    slot.folder = root / slot.letter;
    slot.bundle = slot.folder / bundleName;
    slot.staging = slot.folder / stagingName;

    // A staging file equal to the published bytes means an earlier run began this same build
    // here: its chunks are kept and proved in place.
    const std::optional<Bytes> earlier = staged(slot.staging);
    if (!earlier ||
        !std::equal(earlier->begin(), earlier->end(), published.begin(), published.end())) {
        std::error_code error;
        if (fs::symlink_status(slot.folder, error).type() != fs::file_type::not_found)
            fs::remove_all(slot.folder);
        makeFolder(slot.folder);
        spaceChecked([&] { replaceFile(slot.staging, published); });
    }
    makeFolder(slot.folder);
    makeFolder(slot.bundle);
    return slot;
}

std::unique_ptr<Flushes> assemble(const Assembly& assembly) {
    return Assembler(assembly).run();
}

} // namespace velmora
