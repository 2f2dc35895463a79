#include "engine/update/updater.h"

#include "engine/base/posix.h"
#include "engine/errors/failure.h"
#include "engine/format/record.h"
#include "engine/net/download.h"
#include "engine/store/folders.h"
#include "engine/update/validate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

std::shared_ptr<Updater> Updater::create(fs::path root, std::span<const std::byte> key,
                                         Options options) {
    // The key first: a bad key must leave nothing on disk.
    PublicKey publicKey(key);
    if (!options.fetch)
        options.fetch = [](std::string_view name, std::stop_token stop) {
            return download(channel(), name, std::move(stop));
        };
    if (options.verifier.empty())
        options.verifier = defaultVerifier();
    if (!options.space)
        options.space = available;
    if (!options.progress)
        options.progress = [](Phase, std::int64_t, std::int64_t, std::string_view) {};
    makeFolder(root);
    // O_NOFOLLOW: a link planted at ".lock" must not move the lock onto another file.
    Descriptor lock(
        ::open((root / lockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock)
        throw Failure(Failure::verification);
    // On failure lock's destructor closes the descriptor, once.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        throw Failure(Failure::busy);
    return std::make_shared<Updater>(Passkey(), std::move(root), std::move(publicKey),
                                     std::move(options), std::move(lock));
}

Updater::Updater(Passkey, fs::path root, PublicKey key, Options options, Descriptor lock)
    : root_(std::move(root)), key_(std::move(key)), options_(std::move(options)),
      lock_(std::move(lock)) {}

// Closing the descriptor releases the flock; the lock file stays.
Updater::~Updater() = default;

void Updater::run(bool offline, std::stop_token stop, Done done) {
    // The thread owns a reference, so the Updater (and its lock) outlives a caller that lets go.
    std::thread([self = shared_from_this(), offline, stop = std::move(stop),
                 done = std::move(done)] {
        fs::path bundle;
        std::exception_ptr error;
        try {
            bundle = offline ? self->offline(stop) : self->update(stop);
        } catch (...) {
            // Transport to the owner, who handles it; not handled here.
            error = std::current_exception();
        }
        // Moved, so that the owner holds the only reference to the error and frees it on its
        // own thread.
        done(std::move(bundle), std::move(error));
    }).detach();
}

fs::path Updater::offline(std::stop_token stop) {
    const std::optional<Installed> installed = current();
    if (!installed)
        throw Failure(Failure::offline);
    fs::path bundle = root_ / installed->slot / bundleName;
    validate(bundle, installed->manifest, Phase::checking, stop);
    return bundle;
}

std::optional<Updater::Installed> Updater::current() const {
    const fs::path record = root_ / recordName;
    struct stat info {};
    if (::lstat(record.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throwErrno(record);
    }
    if (!isRegular(record))
        throw Failure(Failure::verification);
    Record decoded = Record::decode(load(record));
    Manifest manifest = Manifest::parse(decoded.data, key_);
    return Installed{std::move(decoded.slot), std::move(decoded.data), std::move(manifest)};
}

void Updater::validate(const fs::path& bundle, const Manifest& manifest, Phase phase,
                       std::stop_token stop, EarlyProofs* proving) const {
    velmora::validate(bundle, manifest, phase, options_.progress, options_.verifier,
                      std::move(stop), proving);
}

} // namespace velmora
