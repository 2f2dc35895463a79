#include "engine/update/assembly.h"

#include "engine/base/pool.h"
#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/nospace.h"
#include "engine/format/digest.h"
#include "engine/format/names.h"
#include "engine/net/body.h"
#include "engine/net/frame.h"
#include "engine/net/spool.h"
#include "engine/store/buffers.h"
#include "engine/store/folder.h"
#include "engine/store/proofs.h"
#include "engine/store/writer.h"
#include "engine/update/origins.h"
#include "engine/update/slot.h"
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

fs::path activeBundle(const fs::path& root, const std::optional<Updater::Installed>& installed) {
    return installed ? root / installed->slot / bundleName : fs::path();
}

// Where a chunk goes: its file's place in the manifest, and its number in that file.
struct Place {
    std::size_t file;
    std::size_t k;
};

// The object that chunk k of file is fetched as: its zstd frame where the manifest lists one,
// else the chunk itself.
ObjectRef objectOf(const Manifest::File& file, std::size_t k, std::int64_t at = 0) {
    const std::int64_t length = file.chunkRange(k).length;
    const std::int64_t packed = file.packedLength(k);
    if (packed > 0)
        return {packedName(file.chunks[k]), packed, at, length};
    return {objectName(file.chunks[k]), length, at};
}

// Each chunk of the build from chunk number from on whose source is a download (its object on the
// channel, the object's length and the bytes of the build from there before it), in manifest
// order, and where each goes.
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
            if (next < sources.size() && sources[next].kind == Origin::Kind::fetched) {
                objects.push_back(objectOf(file, k, at));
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
          installed_(in.installed), pool_(hashThreads()),
          sources_(pool_, in.slot.bundle, in.manifest,
                   Tree{active_, in.installed ? &in.installed->manifest : nullptr},
                   Tree{in.slot.previous / bundleName,
                        in.slot.previousManifest ? &*in.slot.previousManifest : nullptr},
                   in.stop),
          writer_(writeBudget, in.root, finished(in.proving)) {
        // The spool keeps the margin free that the assembly checks for: it never takes the room
        // of a chunk the run puts in place before a spooled body's turn.
        if (window_)
            spool_ = std::make_shared<Spool>(
                slot_.folder.folder({}), [this] { return space_(root_); }, spaceMargin);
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
        // Every copy from what the slot kept aside of another build is done.
        dropPrevious(slot_);
        // The slot's folder and its bundle hold the entries of the files and folders at their
        // tops; the data folder holds the slot's own, flushed last.
        std::vector<std::string> folders{"", bundleName};
        for (const std::string& made : made_)
            folders.push_back((fs::path(bundleName) / made).native());
        return std::make_unique<Flushes>(slot_.folder.folder({}), std::move(files),
                                         std::move(folders), root_, stop_);
    }

  private:
    // What the writer tells of each file it finished: its proofs for the validation may begin.
    static std::function<void(const Target&)> finished(EarlyProofs* proving) {
        if (!proving)
            return {};
        return [proving](const Target& target) { proving->finished(target.file + 1); };
    }

    // With a window to open: opens it once every source is known, over the objects to fetch from
    // the chunk being obtained on. A download whose turn comes before that (wait) is made by fetch
    // rather than wait for the proofs of the rest of the build, which in a delta of a large build
    // can take longer than the download; unless every download must go through the window: it
    // then waits for the proofs.
    void openWindow(bool wait) {
        if (!window_ || opened_)
            return;
        if (!sources_.complete() && !(wait && !window_.fetchFirst))
            return;
        opened_ = true;
        auto [objects, places] = toFetch(manifest_, sources_.all(), next_ - 1);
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

    // Writes body at its place when it is that chunk (or its frame).
    void put(const Place& at, Body received) {
        const Manifest::File& file = manifest_.files[at.file];
        const Manifest::Range r = file.chunkRange(at.k);
        const std::optional<Body> proved = chunkOf(file, at.k, std::move(received));
        if (!proved)
            return;
        const Body& body = *proved;
        const std::shared_ptr<const Target> out = open(file.path, at.file);
        writeAllAt(out->out.get(), body.bytes, r.offset, out->path);
    }

    // The folder that holds the file at relative (in the bundle), its folders made outermost
    // first as needed, each once per run and with one mkdir, so that the cost grows with the
    // number of distinct folders, not with their depth. A folder counts as made once it stands
    // as a real folder, not before: whatever refused it (a link in its place) is met again by
    // every later step that comes to it, the bodies kept after a failure included.
    const Folder& folders(const fs::path& relative) {
        const fs::path parent = relative.parent_path();
        if (last_ && parent == lastParent_)
            return *last_;
        // The deepest folder on the way that this run made already: opened again from the
        // bundle, and the rest made from there.
        fs::path known;
        fs::path rest;
        for (const fs::path& piece : parent) {
            if (rest.empty() && made_.contains((known / piece).native()))
                known /= piece;
            else
                rest /= piece;
        }
        Folder at = bundle_.folder(known);
        if (!rest.empty()) {
            at = at.make(rest);
            for (const fs::path& piece : rest) {
                known /= piece;
                made_.insert(known.native());
            }
        }
        last_.emplace(std::move(at));
        lastParent_ = parent;
        return *last_;
    }

    // The file at relative in the bundle for writing, created empty when nothing stands there
    // (O_EXCL: never over an entry that appeared meanwhile); a regular file already there stays,
    // with its content (no O_TRUNC: chunks already in place are proved and kept). Anything else
    // there, a link included, is refused.
    std::shared_ptr<const Target> open(const fs::path& relative, std::size_t index) {
        const Folder& folder = folders(relative);
        const fs::path name = relative.filename();
        auto file = std::make_shared<Target>();
        file->path = folder.path() / name;
        file->name = (fs::path(bundleName) / relative).native();
        file->file = index;
        const std::optional<struct stat> entry = folder.entry(name);
        if (entry && !S_ISREG(entry->st_mode))
            throw Failure(Failure::verification);
        file->out = entry ? folder.file(name, O_WRONLY)
                          : folder.file(name, O_CREAT | O_EXCL | O_WRONLY, 0644);
        return file;
    }

    void assemble(const Manifest::File& file) {
        checkpoint(stop_);
        const fs::path relative(file.path);
        filename_ = relative.filename().string();
        const std::shared_ptr<const Target> out =
            open(relative, static_cast<std::size_t>(&file - manifest_.files.data()));
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            checkpoint(stop_);
            const Origin found = sources_.at(next_++);
            openWindow(false);
            obtain(file, k, out, found);
        }
        writer_.close(out, file.size, file.executable);
    }

    // Removes every entry of the slot that is no part of the build: at its top anything but the
    // bundle, the staging file and what the slot kept aside (dropped once the writer is done with
    // it); in the bundle a hidden file a file browser left, a link, a folder no listed file
    // needs. Links are removed, never followed, and the active slot is never touched. Without
    // this, a stray entry in a slot kept for its staging file would fail every later validation
    // of the same build, and one at the slot's top would stay for good.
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
        const std::string inBundle = std::string(bundleName) + '/';
        std::vector<std::string> strays;
        slot_.folder.walk([&](std::string_view relative, fs::file_type type) {
            if (relative == bundleName && type == fs::file_type::directory)
                return true;
            if (relative.starts_with(inBundle)) {
                const std::string_view inside = relative.substr(inBundle.size());
                if (type == fs::file_type::directory && needed.contains(std::string(inside)))
                    return true;
                if (type == fs::file_type::regular && files.contains(inside))
                    return true;
            } else if ((relative == stagingName && type == fs::file_type::regular) ||
                       (relative == previousName && type == fs::file_type::directory)) {
                return false;
            }
            strays.emplace_back(relative);
            return false;
        });
        for (const std::string& stray : strays)
            slot_.folder.remove(stray);
    }

    // The file a copy of origin reads, opened once while it is the last one used; nothing when
    // it cannot be opened.
    std::shared_ptr<const Descriptor> sourceOf(const Origin& origin) {
        const fs::path path = origin.kind == Origin::Kind::installed
                                  ? active_ / installed_->manifest.files[origin.file].path
                              : origin.kind == Origin::Kind::previous
                                  ? slot_.previous / bundleName /
                                        slot_.previousManifest->files[origin.file].path
                                  : slot_.bundle / manifest_.files[origin.file].path;
        if (path != sourcePath_) {
            sourcePath_ = path;
            auto in = std::make_shared<Descriptor>(
                ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            source_ = *in ? std::move(in) : nullptr;
        }
        return source_;
    }

    // Where origin's bytes stand in the file it is copied from.
    [[nodiscard]] std::int64_t offsetOf(const Origin& origin) const {
        const Manifest& from = origin.kind == Origin::Kind::installed ? installed_->manifest
                               : origin.kind == Origin::Kind::previous ? *slot_.previousManifest
                                                                       : manifest_;
        return from.files[origin.file].chunkRange(origin.chunk).offset;
    }

    void obtain(const Manifest::File& file, std::size_t k, const std::shared_ptr<const Target>& out,
                const Origin& found) {
        const Manifest::Range r = file.chunkRange(k);
        if (found.kind != Origin::Kind::inPlace) {
            ensureSpace(r.length);
            const std::shared_ptr<const Descriptor> source =
                found.kind == Origin::Kind::fetched ? nullptr : sourceOf(found);
            if (source)
                writer_.copy(out, source, offsetOf(found), r.offset, r.length);
            else
                fetch(file, k, out);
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
            throw NoSpace(rest() + spaceMargin - *exact, root_);
    }

    // The bytes the build still puts in place from the chunk being obtained on: every chunk not
    // found in place, and while the proofs are under way every chunk (the proofs are not waited
    // for). What the player is told to free, so that the next run gets through the whole build
    // rather than to the next chunk.
    std::int64_t rest() {
        const std::vector<Origin>* sources = sources_.complete() ? &sources_.all() : nullptr;
        std::int64_t bytes = 0;
        std::size_t next = 0;
        for (const Manifest::File& file : manifest_.files) {
            for (std::size_t k = 0; k < file.chunks.size(); ++k, ++next) {
                if (next + 1 < next_) // before the chunk being obtained (next_ is past it)
                    continue;
                const bool inPlace = sources && next < sources->size() &&
                                     (*sources)[next].kind == Origin::Kind::inPlace;
                if (!inPlace)
                    bytes += file.chunkRange(k).length;
            }
        }
        return bytes;
    }

    // The free bytes of the volume, with what the spool holds counted as free.
    std::optional<std::int64_t> free() const { return spool_ ? spool_->free() : space_(root_); }

    // Chunk k of file from the channel (its frame, where the manifest lists one), proved by
    // its length and digest, handed to the writer for out.
    void fetch(const Manifest::File& file, std::size_t k,
               const std::shared_ptr<const Target>& out) {
        report_(Phase::installing, done_, total_, filename_);
        openWindow(true);
        const Manifest::Range r = file.chunkRange(k);
        // With a window the body is taken only once the writer can have it at once: until then
        // the window holds it, so no third body waits here while the writer has one and the
        // window receives another (the bodies then are the window's and the writer's, 16 MiB).
        // Without one, the download itself overlaps the write of the chunk before.
        if (transfers_.fetch)
            writer_.room(r.length);
        const std::string name = objectOf(file, k).name;
        if (!transfers_.receive) {
            writer_.write(
                out, r.offset,
                proved(file, k, (transfers_.fetch ? transfers_.fetch : fetch_)(name, stop_)));
            return;
        }
        ReceivedBody received = transfers_.receive(name, stop_);
        // A spooled chunk goes from its file to its place without passing through memory: read
        // back, each such body was a second buffer beside those the window receives into, on
        // another thread's heap, and on the WAN bed's real game the bodies read back were the
        // largest part of the peak (13 of 31 MB of the heap). Its digest was taken as it arrived,
        // and nothing else can reach the unnamed file. A spooled frame is read back, to be
        // unpacked.
        if (received.spooled() && received.size() == r.length) {
            if (received.digest() != file.chunks[k])
                throw Failure(Failure::verification);
            writer_.copy(out, received.file(), 0, r.offset, r.length);
            return;
        }
        writer_.write(out, r.offset, proved(file, k, received.take()));
    }

    // The bytes of chunk k of file that received holds (see chunkOf); a verification failure
    // when it holds none.
    static Bytes proved(const Manifest::File& file, std::size_t k, Body received) {
        std::optional<Body> body = chunkOf(file, k, std::move(received));
        if (!body)
            throw Failure(Failure::verification);
        return std::move(body->bytes);
    }

    // The chunk k of file that received holds, proved by its length and digest: the body
    // itself (the chunk, or what a window unpacked from its frame), or what the frame the
    // manifest lists yields, which may be no byte more than the chunk from no more bytes than the
    // frame's listed length. Nothing for a body that is not the chunk.
    static std::optional<Body> chunkOf(const Manifest::File& file, std::size_t k, Body received) {
        const std::int64_t length = file.chunkRange(k).length;
        const auto size = static_cast<std::int64_t>(received.bytes.size());
        const std::int64_t packed = file.packedLength(k);
        std::optional<Body> chunk;
        if (size == length)
            chunk = std::move(received);
        else if (packed > 0 && size == packed) {
            // Here, on the run's thread: no window unpacked it (one chunk at a time, or a frame
            // the window spooled).
            chunk = unpacked(received.bytes, length);
            Buffers::chunks().give(std::move(received.bytes));
        }
        if (chunk && chunk->digest != file.chunks[k])
            return std::nullopt;
        return chunk;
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
    const std::optional<Updater::Installed>& installed_;
    std::int64_t done_ = 0; // bytes over all files of the build, not of this file
    std::string filename_;
    std::size_t next_ = 0; // the chunk of the build whose source is taken next
    bool opened_ = false;  // the window was opened, or there was nothing to fetch through it
    std::shared_ptr<Spool> spool_; // with a window
    Opened transfers_;             // what the window opened for this run
    std::vector<Place> places_;    // of the objects announced to the window
    fs::path sourcePath_; // of source_, the file the last copy read
    std::shared_ptr<const Descriptor> source_;
    // Where the files go, beneath the slot's folder.
    const Folder bundle_{slot_.folder.folder(bundleName)};
    // The bundle's folders (relative to it) that this run made or found as real folders: each
    // made once, and flushed before the slot can become active.
    std::set<std::string> made_;
    std::optional<Folder> last_; // the folder of the file opened last
    fs::path lastParent_;        // its path relative to the bundle

    // Declared in this order so that they go in the reverse one: the writer first finishes
    // what was reported, then the proofs ahead are abandoned, then the hashing threads end, then
    // the bodies' buffers kept for this run are freed.
    Buffers::Reuse keep_{Buffers::chunks()};
    Pool pool_;
    Origins sources_;
    Writer writer_;
};

} // namespace

std::unique_ptr<Flushes> assemble(const Assembly& assembly) {
    return Assembler(assembly).run();
}

} // namespace velmora
