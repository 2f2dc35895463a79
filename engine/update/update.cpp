#include "engine/update/updater.h"

#include "engine/base/pool.h"
#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/nospace.h"
#include "engine/format/digest.h"
#include "engine/format/names.h"
#include "engine/format/record.h"
#include "engine/net/spool.h"
#include "engine/update/assembly.h"
#include "engine/update/validate.h"

#include <algorithm>
#include <optional>

namespace velmora {

namespace fs = std::filesystem;

fs::path Updater::update(std::stop_token stop) {
    const Bytes published = options_.fetch(manifestName, stop).bytes;
    const Manifest manifest = Manifest::parse(published, key_);
    const std::optional<Installed> installed = current();
    if (const std::optional<fs::path> intact = unchanged(published, manifest, installed, stop))
        return *intact;

    checkpoint(stop);
    const Slot slot = prepare(root_, installed, published);
    // Where there are cores to spare, each file's chunks are read and hashed for the validation
    // once the file is finished, while the later ones are assembled; the validation takes those
    // proofs, in manifest order, after the assembly, whose errors therefore still come first.
    std::optional<EarlyProofs> proving;
    if (const std::size_t threads = earlyThreads(); threads > 0)
        proving.emplace(slot.bundle, manifest, stop, threads);
    EarlyProofs* const early = proving ? &*proving : nullptr;
    // With a window, the objects to fetch are named to it as soon as every chunk's source is
    // proved, while the assembly already puts in the chunks proved before (fetching on its own
    // any whose turn comes first): the transfers then run ahead of it. What the window opens is
    // closed when the assembly ends.
    std::unique_ptr<Flushes> flushing = assemble({.slot = slot,
                                                  .manifest = manifest,
                                                  .installed = installed,
                                                  .root = root_,
                                                  .fetch = options_.fetch,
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
    const bool same = std::equal(published.begin(), published.end(), installed->data.begin(),
                                 installed->data.end());
    // The rollback guard: an older or equal build is only the very manifest installed.
    if (installed->manifest.build >= manifest.build && !same)
        throw Failure(Failure::verification);
    if (!same)
        return std::nullopt;
    try {
        // The record read above, not read and parsed again: a large manifest is held once.
        fs::path bundle = root_ / installed->slot / bundleName;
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

void Updater::activate(const std::string& slot, std::span<const std::byte> published) const {
    const Record record{slot, Bytes(published.begin(), published.end())};
    // Replaced last: until this point every state on disk is still a playable installation.
    spaceChecked([&] { replaceFile(root_ / recordName, record.encode()); });
}

} // namespace velmora
