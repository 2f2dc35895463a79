#include "engine/updater.h"

#include "engine/download.h"
#include "engine/failure.h"
#include "engine/posix.h"
#include "engine/record.h"
#include "engine/store.h"
#include "engine/validate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

std::shared_ptr<Updater> Updater::create(fs::path root, std::span<const std::byte> key, Fetch fetch,
                                         fs::path verifier, Space space) {
    // The key first: a bad key must leave nothing on disk.
    PublicKey publicKey(key);
    if (!fetch)
        fetch = [](std::string_view name, std::stop_token stop) {
            return download(channel(), name, std::move(stop));
        };
    if (verifier.empty())
        verifier = defaultVerifier();
    if (!space)
        space = available;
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
                                     std::move(fetch), std::move(verifier), std::move(space),
                                     std::move(lock));
}

Updater::Updater(Passkey, fs::path root, PublicKey key, Fetch fetch, fs::path verifier, Space space,
                 Descriptor lock)
    : root_(std::move(root)), key_(std::move(key)), fetch_(std::move(fetch)),
      verifier_(std::move(verifier)), space_(std::move(space)), lock_(std::move(lock)) {}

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
                       std::stop_token stop, Proving* proving) const {
    const Progress forward = [this](Phase p, std::int64_t done, std::int64_t total,
                                    std::string_view filename) {
        report(p, done, total, filename);
    };
    velmora::validate(bundle, manifest, phase, forward, verifier_, std::move(stop), proving);
}

void Updater::report(Phase phase, std::int64_t done, std::int64_t total,
                     std::string_view filename) const {
    // Read afresh: the owner may have replaced the handler since the run began.
    if (progress)
        progress(phase, done, total, filename);
}

} // namespace velmora
