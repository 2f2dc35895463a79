#include "engine/updater.h"

#include "engine/assembly.h"
#include "engine/cancelled.h"
#include "engine/failure.h"
#include "engine/layout.h"
#include "engine/posix.h"
#include "engine/record.h"
#include "engine/space.h"
#include "engine/store.h"

#include <algorithm>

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
    // With a window, the chunks' sources are proved first, so that the objects to fetch can be
    // named to it before the assembly asks for the first: their transfers then run ahead of it.
    // What the window opens is closed when this run ends.
    std::optional<std::vector<Source>> decided;
    Fetch opened;
    if (window) {
        decided = sources(slot, manifest, installed, root_, stop);
        std::vector<Wanted> objects = fetched(manifest, *decided);
        if (!objects.empty())
            opened = window(std::move(objects), slot.folder, stop);
    }
    assemble(slot, manifest, installed, opened ? opened : fetch_, space_, forward, root_, stop,
             decided ? &*decided : nullptr);
    validate(slot.bundle, manifest, Phase::verifying, stop);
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
