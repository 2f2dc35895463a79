#include "engine/update/internal/assembly.h"

#include "engine/base/bytes.h"
#include "engine/base/descriptor.h"
#include "engine/base/pool.h"
#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/format/digest.h"
#include "engine/format/record.h"
#include "engine/net/body.h"
#include "engine/net/frame.h"
#include "engine/net/object.h"
#include "engine/net/received.h"
#include "engine/net/spool.h"
#include "engine/store/buffers.h"
#include "engine/store/data_folder.h"
#include "engine/store/folder.h"
#include "engine/store/sweep.h"
#include "engine/store/writer.h"
#include "engine/update/internal/origins.h"
#include "engine/update/internal/slot.h"
#include "engine/update/internal/targets.h"
#include "engine/update/margin.h"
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
    return installed ? DataFolder(root).bundle(installed->record.letter) : fs::path();
}

// One run of assemble().
class Assembler {
  public:
    explicit Assembler(const Assembly& in)
        : slot_(in.slot), manifest_(in.manifest), fetch_(in.fetch), space_(in.space),
          report_(in.report), root_(in.root), stop_(in.stop), window_(in.window),
          total_(in.manifest.total()), active_(activeBundle(in.root, in.installed)),
          installed_(in.installed), pool_(hashThreads()),
          origins_(pool_, in.slot.bundle, in.manifest,
                   Tree{active_, in.installed ? &in.installed->manifest : nullptr},
                   Tree{in.slot.previousBundle,
                        in.slot.previousManifest ? &*in.slot.previousManifest : nullptr},
                   in.stop),
          writer_(writeBudget, in.root, finished(in.proving)),
          headroom_([this] { return spool_ ? spool_->free() : space_(root_); }, writer_, root_) {
        // The spool leaves the margin free that the assembly checks for: it never takes the room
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
        sweep(slot_.folder, manifest_);
        std::vector<std::string> files = writer_.finish();
        // Every copy from what the slot set aside of another build is done.
        dropPrevious(slot_);
        // The slot's folder and its bundle hold the entries of the files and folders at their
        // tops; the data folder holds the slot's own, flushed last.
        std::vector<std::string> folders{"", DataFolder::bundleName};
        for (const std::string& made : targets_.made())
            folders.push_back(DataFolder::inBundle(made).native());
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

    // With a window to open: opens it once every origin is known, over the objects to fetch from
    // the chunk being obtained on. A download whose turn comes before that (wait) is made by fetch
    // rather than wait for the proofs of the rest of the build, which in a delta of a large build
    // can take longer than the download; unless every download must go through the window: it
    // then waits for the proofs.
    void openWindow(bool wait) {
        if (!window_ || asked_)
            return;
        if (!origins_.complete() && !(wait && !window_.fetchFirst))
            return;
        asked_ = true;
        auto [objects, places] = toFetch(manifest_, origins_.all(), next_ - 1);
        if (!objects.empty()) {
            opened_ = window_.open(std::move(objects), spool_, stop_);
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
        if (!opened_)
            return;
        try {
            writer_.drain();
        } catch (const std::exception&) {
            return; // the writer failed: the slot's files are not to be written any more
        }
        std::vector<std::pair<std::size_t, ReceivedBody>> bodies;
        try {
            bodies = opened_->untaken();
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

    // Writes body at its place when it is that chunk (or its frame, or the delta its origin
    // names, decoded against its reference as it stands now: one at a place the run did not
    // reach is no reference, and the delta yields no chunk).
    void put(const Place& at, Body received) {
        const Manifest::File& file = manifest_.files[at.file];
        const Manifest::Range r = file.chunkRange(at.k);
        const Manifest::Delta* delta = deltaOf(file, at.k, origins_.all().at(at.number));
        if (delta && !readReference(at.number, *delta))
            return;
        const std::optional<Body> proved =
            chunkOf(file, at.k, std::move(received), delta, reference_);
        if (!proved)
            return;
        const Body& body = *proved;
        const std::shared_ptr<const Target> out = targets_.open(file.path, at.file);
        writeAllAt(out->out.get(), body.bytes, r.offset, out->path);
    }

    void assemble(const Manifest::File& file) {
        checkpoint(stop_);
        const fs::path relative(file.path);
        filename_ = relative.filename().string();
        const std::shared_ptr<const Target> out =
            targets_.open(relative, static_cast<std::size_t>(&file - manifest_.files.data()));
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            checkpoint(stop_);
            const Origin found = origins_.at(next_++);
            openWindow(false);
            obtain(file, k, out, found);
        }
        writer_.close(out, file.size, file.executable);
    }

    // The file a copy of origin (or a delta's reference) reads, opened once while it is the last
    // one used; nothing when it cannot be opened.
    std::shared_ptr<const Descriptor> sourceOf(const Origin& origin) {
        const fs::path path =
            origin.kind == Origin::Kind::installed
                ? active_ / installed_->manifest.files[origin.file].path
            : origin.kind == Origin::Kind::previous
                ? slot_.previousBundle / slot_.previousManifest->files[origin.file].path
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
    [[nodiscard]] Manifest::Range rangeOf(const Origin& origin) const {
        const Manifest& from = origin.kind == Origin::Kind::installed  ? installed_->manifest
                               : origin.kind == Origin::Kind::previous ? *slot_.previousManifest
                                                                       : manifest_;
        return from.files[origin.file].chunkRange(origin.chunk);
    }

    // Reads the reference of delta, the one the origin of the build's chunk number names, into
    // reference_: each of its chunks from where the proofs found it, or from an earlier place of
    // the slot once the writer has put it there. False when one cannot be read whole; then the
    // chunk is fetched as if it had no delta. What was read is proved by the chunk it yields.
    bool readReference(std::size_t number, const Manifest::Delta& delta) {
        const std::optional<std::vector<Origin>> sources = origins_.reference(number, delta);
        if (!sources)
            return false;
        if (std::any_of(sources->begin(), sources->end(),
                        [](const Origin& source) { return source.kind == Origin::Kind::earlier; }))
            writer_.drain();
        std::int64_t size = 0;
        for (const Origin& source : *sources)
            size += rangeOf(source).length;
        // Grown to room for whole chunks, the old buffer freed first: its bytes are read anew, and
        // a vector that grows copies them into one of twice the room, both alive at once (another
        // 8 MiB at the peak when the run's first reference is a file's short last chunk).
        if (static_cast<std::size_t>(size) > reference_.capacity()) {
            reference_ = Bytes();
            reference_.reserve(sources->size() * static_cast<std::size_t>(chunkSize));
        }
        reference_.resize(static_cast<std::size_t>(size));
        std::int64_t at = 0;
        for (const Origin& source : *sources) {
            const Manifest::Range range = rangeOf(source);
            const std::shared_ptr<const Descriptor> in = sourceOf(source);
            for (std::int64_t done = 0; done < range.length;) {
                const std::int64_t got =
                    in ? readAt(in->get(),
                                std::span(reference_)
                                    .subspan(static_cast<std::size_t>(at + done),
                                             static_cast<std::size_t>(range.length - done)),
                                range.offset + done)
                       : -1;
                if (got <= 0)
                    return false;
                done += got;
            }
            at += range.length;
        }
        return true;
    }

    void obtain(const Manifest::File& file, std::size_t k, const std::shared_ptr<const Target>& out,
                const Origin& found) {
        const Manifest::Range r = file.chunkRange(k);
        if (found.kind != Origin::Kind::inPlace) {
            headroom_.ensure(r.length, [this] { return rest(); });
            const std::shared_ptr<const Descriptor> source =
                found.kind == Origin::Kind::fetched ? nullptr : sourceOf(found);
            if (source)
                writer_.copy(out, source, rangeOf(found).offset, r.offset, r.length);
            else
                fetch(file, k, out, found);
        }
        done_ += r.length;
        report_(Phase::installing, done_, total_, filename_);
    }

    // The bytes the build still puts in place from the chunk being obtained on: every chunk not
    // found in place, and while the proofs are under way every chunk (the proofs are not waited
    // for). What the player is told to free, so that the next run gets through the whole build
    // rather than to the next chunk.
    std::int64_t rest() {
        const std::vector<Origin>* origins = origins_.complete() ? &origins_.all() : nullptr;
        std::int64_t bytes = 0;
        std::size_t next = 0;
        for (const Manifest::File& file : manifest_.files) {
            for (std::size_t k = 0; k < file.chunks.size(); ++k, ++next) {
                if (next + 1 < next_) // before the chunk being obtained (next_ is past it)
                    continue;
                const bool inPlace = origins && next < origins->size() &&
                                     (*origins)[next].kind == Origin::Kind::inPlace;
                if (!inPlace)
                    bytes += file.chunkRange(k).length;
            }
        }
        return bytes;
    }

    // Chunk k of file from the channel (the delta its origin names, when its reference can be
    // read, else its frame, where the manifest lists one), proved by its length and digest,
    // handed to the writer for out.
    void fetch(const Manifest::File& file, std::size_t k, const std::shared_ptr<const Target>& out,
               Origin found) {
        report_(Phase::installing, done_, total_, filename_);
        openWindow(true);
        const Manifest::Range r = file.chunkRange(k);
        const Manifest::Delta* delta = deltaOf(file, k, found);
        if (delta && !readReference(next_ - 1, *delta)) {
            // Read nowhere after all: fetched on its own as the chunk or its frame (the window
            // drops the delta it holds once the run asks for the next object it has).
            delta = nullptr;
            found.delta = 0;
        }
        // With a window the body is taken only once the writer can have it at once: until then
        // the window holds it, so no third body waits here while the writer has one and the
        // window receives another (the bodies then are the window's and the writer's, 16 MiB).
        // Without one, the download itself overlaps the write of the chunk before, and so does a
        // frame's decompression. A delta is decoded only once the writer is done with that chunk:
        // its reference is already 8 MiB beside them, and decoded at once its chunk would take a
        // second buffer of the bodies' beside the writer's, which Buffers then holds for the rest
        // of the run (bench/deltas/README.md, "Where the peak came from").
        const std::string name = objectOf(file, k, found).name;
        if (!opened_) {
            Body body = fetch_(name, stop_);
            if (delta)
                writer_.room(r.length);
            writer_.write(out, r.offset, proved(file, k, std::move(body), delta));
            return;
        }
        writer_.room(r.length);
        ReceivedBody received = opened_->receive(name, stop_);
        // A spooled chunk goes from its file to its place without passing through memory: read
        // back, each such body was a second buffer beside those the window receives into, on
        // another thread's heap, and the bodies read back were the largest part of the peak
        // (bench/README.md, "The figures behind the code"). Its digest was taken as it arrived,
        // and nothing else can reach the unnamed file. A spooled frame is read back, to be
        // decompressed.
        if (received.spooled() && received.size() == r.length) {
            if (received.digest() != file.chunks[k])
                throw Failure(Failure::verification);
            writer_.copy(out, received.file(), 0, r.offset, r.length);
            return;
        }
        writer_.write(out, r.offset, proved(file, k, received.take(), delta));
    }

    // The bytes of chunk k of file that received holds (chunkOf(); a delta against reference_);
    // a verification failure when it holds none.
    Bytes proved(const Manifest::File& file, std::size_t k, Body received,
                 const Manifest::Delta* delta) {
        std::optional<Body> body = chunkOf(file, k, std::move(received), delta, reference_);
        if (!body)
            throw Failure(Failure::verification);
        return std::move(body->bytes);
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
    std::size_t next_ = 0; // the chunk of the build whose origin is taken next
    bool asked_ = false;   // the window was opened, or there was nothing to fetch through it
    std::shared_ptr<Spool> spool_;   // with a window
    std::unique_ptr<Opened> opened_; // what the window opened for this run; none without one
    std::vector<Place> places_;      // of the objects announced to the window
    fs::path sourcePath_;            // of source_, the file the last copy read
    std::shared_ptr<const Descriptor> source_;
    // The reference of the delta being decoded, read whole (at most Manifest::maximumReference
    // chunks): one buffer for the run, with room for as many chunks as the largest reference has.
    Bytes reference_;
    // Where the files go, beneath the slot's folder.
    Targets targets_{slot_.folder.folder(DataFolder::bundleName)};

    // Declared in this order so that they go in the reverse one: the writer first finishes
    // what was reported, then the proofs ahead are abandoned, then the hashing threads end, then
    // the bodies' buffers held for this run are freed.
    Buffers::Reuse reuse_{Buffers::chunks()};
    Pool pool_;
    Origins origins_;
    Writer writer_;
    // The volume's free bytes, with what the spool holds counted as free.
    Headroom headroom_;
};

} // namespace

std::unique_ptr<Flushes> assemble(const Assembly& assembly) {
    return Assembler(assembly).run();
}

} // namespace velmora
