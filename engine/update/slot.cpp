#include "engine/update/internal/slot.h"

#include "engine/base/bytes.h"
#include "engine/base/posix.h"
#include "engine/errors/nospace.h"
#include "engine/format/crypto.h"
#include "engine/format/record.h"
#include "engine/store/data_folder.h"
#include "engine/store/folder.h"
#include "engine/store/folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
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

// The manifest of bytes when they are one signed with key; nothing for anything else.
std::optional<Manifest> manifestOf(const std::optional<Bytes>& bytes, const PublicKey& key) {
    if (!bytes)
        return std::nullopt;
    try {
        return Manifest::parse(*bytes, key);
    } catch (const std::exception&) {
        // Not a manifest this launcher would install: nothing in the slot is worth keeping.
        return std::nullopt;
    }
}

bool realFolder(const fs::path& path) {
    const std::optional<struct stat> entry = entryAt(path);
    return entry && S_ISDIR(entry->st_mode);
}

// Sorts what an earlier run left of the build old in the slot's bundle into what stays, what
// goes aside and what goes, for the build published.
void keepWhatIsUsed(const Folder& slot, const Manifest& old, const Manifest& published) {
    std::unordered_set<std::string_view> paths;
    std::unordered_set<std::string_view> digests;
    for (const Manifest::File& file : published.files) {
        paths.insert(file.path);
        digests.insert(file.chunks.begin(), file.chunks.end());
    }
    std::unordered_set<std::string_view> useful;
    for (const Manifest::File& file : old.files)
        if (!paths.contains(file.path) &&
            std::any_of(file.chunks.begin(), file.chunks.end(),
                        [&](const std::string& chunk) { return digests.contains(chunk); }))
            useful.insert(file.path);

    const Folder bundle = slot.folder(DataFolder::bundleName);
    std::vector<std::string> moves;
    std::vector<std::string> strays;
    // Links are listed, never followed, and no folder behind a link is entered: only the slot's
    // own files are moved or removed.
    bundle.walk([&](std::string_view relative, fs::file_type type) {
        if (type == fs::file_type::directory)
            return true;
        if (type == fs::file_type::regular && paths.contains(relative))
            return true;
        if (type == fs::file_type::regular && useful.contains(relative))
            moves.emplace_back(relative);
        else
            strays.emplace_back(relative);
        return true;
    });
    for (const std::string& stray : strays)
        bundle.remove(stray);
    for (const std::string& relative : moves) {
        const fs::path to = DataFolder::inPreviousBundle(relative);
        (void)slot.make(to.parent_path());
        bundle.rename(relative, slot, to);
    }
}

} // namespace

Slot prepare(const fs::path& root, const std::optional<Updater::Installed>& installed,
             std::span<const std::byte> published, const Manifest& manifest, const PublicKey& key) {
    const DataFolder paths(root);
    const std::string letter(installed ? DataFolder::other(installed->record.letter)
                                       : DataFolder::firstSlot);
    // Everything below the data folder is reached from its descriptor: the slot may hold links
    // that someone else put there.
    const Folder data(root);

    // A staging file equal to the published bytes means an earlier run began this same build
    // here: its chunks are kept and proved in place.
    const std::optional<Bytes> earlier = staged(paths.staging(letter));
    if (!earlier ||
        !std::equal(earlier->begin(), earlier->end(), published.begin(), published.end())) {
        const std::optional<Manifest> old = manifestOf(earlier, key);
        // Another build: what the published one can use of it stays, in place or aside.
        const bool sorted =
            old && realFolder(paths.slot(letter)) && realFolder(paths.bundle(letter));
        if (!sorted)
            data.remove(letter);
        const Folder slot = data.make(letter);
        if (sorted) {
            slot.remove(DataFolder::previousName);
            const Folder aside = slot.make(DataFolder::previousName);
            spaceChecked(root, [&] {
                aside.replace(DataFolder::stagingName, *earlier);
                keepWhatIsUsed(slot, *old, manifest);
            });
        }
        spaceChecked(root, [&] { slot.replace(DataFolder::stagingName, published); });
    }
    Slot slot{letter, data.make(letter), paths.bundle(letter), paths.previousBundle(letter),
              std::nullopt};
    (void)slot.folder.make(DataFolder::bundleName);
    // Only a real folder is what an earlier run set aside; anything else there is a stray.
    if (realFolder(paths.previous(letter)) && realFolder(paths.previousBundle(letter)))
        slot.previousManifest = manifestOf(staged(paths.previousStaging(letter)), key);
    return slot;
}

void dropPrevious(const Slot& slot) {
    slot.folder.remove(DataFolder::previousName);
}

} // namespace velmora
