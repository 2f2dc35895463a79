#include "engine/update/updater.h"

#include "engine/base/bytes.h"
#include "engine/base/pool.h"
#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/nospace.h"
#include "engine/format/record.h"
#include "engine/net/channel.h"
#include "engine/net/download.h"
#include "engine/store/data_folder.h"
#include "engine/store/folders.h"
#include "engine/store/writer.h"
#include "engine/update/internal/assembly.h"
#include "engine/update/internal/hosts.h"
#include "engine/update/validate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The descriptor that carries the data folder's lock, or an invalid one when it cannot be opened.
Descriptor openLock(const DataFolder& data) {
    const fs::path path = data.lock();
    // O_NOFOLLOW: a link planted at ".lock" must not move the lock onto another file.
    Descriptor lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock || errno != EROFS)
        return lock;
    // A read-only volume can still be played from: flock needs no write access, and the file
    // opened for reading carries the same lock as opened for writing, so a launcher that sees the
    // folder writable elsewhere is still kept out. An update fails at its first write instead.
    Descriptor reading(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (reading || errno != ENOENT)
        return reading;
    // No lock file, and none can be made: the folder itself carries the lock, which keeps out
    // every other launcher that can only read it too. One that sees the folder writable elsewhere
    // makes a lock file there and is not kept out, but nothing is written through this one.
    // makeFolder() proved root a real folder.
    return Descriptor(::open(data.root().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

} // namespace

std::shared_ptr<Updater> Updater::create(fs::path root, std::span<const std::byte> key,
                                         Options options) {
    // The key first: a bad key must leave nothing on disk.
    PublicKey publicKey(key);
    if (!options.fetch && options.hosts.empty())
        for (const Channel& host : hosts())
            options.hosts.emplace_back([&host](std::string_view name, std::stop_token stop) {
                return download(host, name, std::move(stop));
            });
    if (options.hosts.empty())
        options.hosts.push_back(options.fetch);
    options.fetch = options.hosts.front();
    if (options.verifier.empty())
        options.verifier = defaultVerifier();
    if (!options.space)
        options.space = available;
    if (!options.progress)
        options.progress = [](Phase, std::int64_t, std::int64_t, std::string_view) {};
    DataFolder data(std::move(root));
    makeFolder(data.root());
    Descriptor lock = openLock(data);
    if (!lock)
        throw Failure(Failure::verification);
    // On failure lock's destructor closes the descriptor, once.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        throw Failure(Failure::busy);
    return std::make_shared<Updater>(Passkey(), std::move(data), std::move(publicKey),
                                     std::move(options), std::move(lock));
}

Updater::Updater(Passkey, DataFolder data, PublicKey key, Options options, Descriptor lock)
    : data_(std::move(data)), key_(std::move(key)), options_(std::move(options)),
      lock_(std::move(lock)) {}

// Closing the descriptor releases the flock; the lock file stays.
Updater::~Updater() = default;

fs::path Updater::update(std::stop_token stop) {
    // The record is read once, after the first manifest that parses: an error of the channel
    // comes before one of the data folder, as with one host.
    std::optional<std::optional<Installed>> read;
    const Published chosen = velmora::published(
        options_.hosts, key_,
        [&]() -> const std::optional<Installed>& {
            if (!read)
                read.emplace(current());
            return *read;
        },
        stop);
    const Bytes& published = chosen.bytes;
    const Manifest& manifest = chosen.manifest;
    const std::optional<Installed> installed = read ? std::move(*read) : current();
    if (const std::optional<fs::path> intact = unchanged(published, manifest, installed, stop))
        return *intact;
    // Each run's objects from the hosts that have not failed one in it.
    const Fetch objects = overHosts(options_.hosts, manifest);

    checkpoint(stop);
    const Slot slot = prepare(data_.root(), installed, published, manifest, key_);
    // Where there are cores to spare, each file's chunks are read and hashed for the validation
    // once the file is finished, while the later ones are assembled; the validation takes those
    // proofs, in manifest order, after the assembly, whose errors therefore still come first.
    std::optional<EarlyProofs> proving;
    if (const std::size_t threads = earlyThreads(); threads > 0)
        proving.emplace(slot.bundle, manifest, stop, threads);
    EarlyProofs* const early = proving ? &*proving : nullptr;
    // With a window, the objects to fetch are named to it as soon as every chunk's origin is
    // proved, while the assembly already puts in the chunks proved before (fetching on its own
    // any whose turn comes first): the transfers then run ahead of it. What the window opens is
    // closed when the assembly ends.
    std::unique_ptr<Flushes> flushing = assemble({.slot = slot,
                                                  .manifest = manifest,
                                                  .installed = installed,
                                                  .root = data_.root(),
                                                  .fetch = objects,
                                                  .space = options_.space,
                                                  .report = options_.progress,
                                                  .window = options_.window,
                                                  .proving = early,
                                                  .stop = stop});
    // The files and folders are flushed while the validation ends; both end before "active" may
    // name the slot. An error of the flushes wins, as when they came first.
    try {
        validate(slot.bundle, manifest, Phase::verifying, stop, early);
    } catch (...) {
        flushing->wait();
        throw;
    }
    flushing->wait();
    checkpoint(stop);
    activate(slot.letter, published);
    return slot.bundle;
}

std::optional<fs::path> Updater::unchanged(std::span<const std::byte> published,
                                           const Manifest& manifest,
                                           const std::optional<Installed>& installed,
                                           const std::stop_token& stop) {
    if (!installed)
        return std::nullopt;
    const Bytes& bytes = installed->record.data;
    const bool same = std::equal(published.begin(), published.end(), bytes.begin(), bytes.end());
    // The rollback guard: an older or equal build is only the very manifest installed.
    if (installed->manifest.build >= manifest.build && !same)
        throw Failure(Failure::verification);
    if (!same)
        return std::nullopt;
    try {
        // The record read above, not read and parsed again: a large manifest is held once.
        fs::path bundle = data_.bundle(installed->record.letter);
        validate(bundle, installed->manifest, Phase::checking, stop);
        return bundle;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        // The installed copy no longer matches: the same build is assembled again into the
        // other slot, copying whatever is still intact.
        return std::nullopt;
    }
}

void Updater::activate(const std::string& letter, std::span<const std::byte> published) const {
    const Record record{letter, Bytes(published.begin(), published.end())};
    // Replaced last: until this point every state on disk is still a playable installation.
    spaceChecked(data_.root(), [&] { replaceFile(data_.record(), record.encode()); });
}

void Updater::run(bool offline, std::stop_token stop, Done done) {
    // The thread owns a reference, so the Updater (and its lock) outlives a caller that lets go.
    std::thread([self = shared_from_this(), offline, stop = std::move(stop),
                 done = std::move(done)]() mutable {
        fs::path bundle;
        std::exception_ptr error;
        try {
            bundle = offline ? self->offline(stop) : self->update(stop);
        } catch (...) {
            // Transport to the owner, who handles it; not handled here.
            error = std::current_exception();
        }
        // Let go before the owner hears of the end: by then this thread no longer touches the
        // Updater, and if nobody else holds it, its lock on the data folder is already released.
        self.reset();
        // Moved, so that the owner holds the only reference to the error and frees it on its
        // own thread.
        done(std::move(bundle), std::move(error));
    }).detach();
}

fs::path Updater::offline(std::stop_token stop) {
    const std::optional<Installed> installed = current();
    if (!installed)
        throw Failure(Failure::offline);
    fs::path bundle = data_.bundle(installed->record.letter);
    validate(bundle, installed->manifest, Phase::checking, stop);
    return bundle;
}

std::optional<Updater::Installed> Updater::current() const {
    std::optional<Record> record = data_.active();
    if (!record)
        return std::nullopt;
    Manifest manifest = Manifest::parse(record->data, key_);
    return Installed{std::move(*record), std::move(manifest)};
}

void Updater::validate(const fs::path& bundle, const Manifest& manifest, Phase phase,
                       std::stop_token stop, EarlyProofs* proving) const {
    velmora::validate(
        {bundle, manifest, phase, options_.progress, options_.verifier, std::move(stop), proving});
}

} // namespace velmora
