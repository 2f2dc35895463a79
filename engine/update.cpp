#include "engine/updater.h"

#include "engine/assembly.h"
#include "engine/cancelled.h"
#include "engine/failure.h"
#include "engine/layout.h"
#include "engine/pool.h"
#include "engine/posix.h"
#include "engine/record.h"
#include "engine/space.h"
#include "engine/spool.h"
#include "engine/store.h"
#include "engine/validate.h"

#include <algorithm>
#include <optional>

namespace velmora {

namespace fs = std::filesystem;

fs::path Updater::update(std::stop_token stop) {
    const Bytes published = fetch_(manifestName, stop).bytes;
    const Manifest manifest = Manifest::parse(published, key_);
    const std::optional<Installed> installed = current();
    if (const std::optional<fs::path> intact = unchanged(published, manifest, installed, stop))
        return *intact;

    checkpoint(stop);
    const Slot slot = prepare(root_, installed, published);
    const Progress forward = [this](Phase phase, std::int64_t done, std::int64_t total,
                                    std::string_view filename) {
        report(phase, done, total, filename);
    };
    // With a window, the objects to fetch are named to it as soon as every chunk's source is
    // proved, while the assembly already puts in the chunks proved before (fetching on its own
    // any whose turn comes first): the transfers then run ahead of it. What the window opens is
    // closed when the assembly ends.
    Opener open;
    if (window) {
        // The spool keeps the margin free that the assembly checks for: it never takes the room
        // of a chunk the run puts in place before the spooled body's turn.
        open.spool = std::make_shared<Spool>(
            slot.folder, [this] { return space_(root_); }, spaceMargin);
        open.open = [&](std::vector<Updater::Wanted> objects) {
            return window(std::move(objects), open.spool, stop);
        };
        open.fetchFirst = fetchBeforeWindow;
    }
    // Where there are cores to spare, each file's chunks are read and hashed for the validation
    // once the file is finished, while the later ones are assembled; the validation takes those
    // proofs, in manifest order, after the assembly, whose errors therefore still come first.
    std::optional<Proving> proving;
    if (const std::size_t threads = earlyThreads(); threads > 0)
        proving.emplace(slot.bundle, manifest, stop, threads);
    Proving* const early = proving ? &*proving : nullptr;
    std::unique_ptr<Flushing> flushing =
        assemble(slot, manifest, installed, fetch_, space_, forward, root_, stop, open, early);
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
    spaceChecked([&] { replace(root_ / recordName, record.encode()); });
}

} // namespace velmora
