#include "engine/update/slot.h"

#include "engine/base/posix.h"
#include "engine/errors/nospace.h"
#include "engine/format/crypto.h"
#include "engine/format/names.h"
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

    const Folder bundle = slot.folder(bundleName);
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
    const fs::path aside = fs::path(previousName) / bundleName;
    for (const std::string& relative : moves) {
        const fs::path to = aside / relative;
        (void)slot.make(to.parent_path());
        bundle.rename(relative, slot, to);
    }
}

} // namespace

Slot prepare(const fs::path& root, const std::optional<Updater::Installed>& installed,
             std::span<const std::byte> published, const Manifest& manifest, const PublicKey& key) {
    const bool second = installed && installed->letter == "A";
    const std::string letter = second ? std::string("B") : std::string("A");
    const fs::path folder = root / letter;
    const fs::path staging = folder / stagingName;
    const fs::path previous = folder / previousName;
    // Everything below the data folder is reached from its descriptor: the slot may hold links
    // that someone else put there.
    const Folder data(root);

    // A staging file equal to the published bytes means an earlier run began this same build
    // here: its chunks are kept and proved in place.
    const std::optional<Bytes> earlier = staged(staging);
    if (!earlier ||
        !std::equal(earlier->begin(), earlier->end(), published.begin(), published.end())) {
        const std::optional<Manifest> old = manifestOf(earlier, key);
        // Another build: what the published one can use of it stays, in place or aside.
        const bool sorted = old && realFolder(folder) && realFolder(folder / bundleName);
        if (!sorted)
            data.remove(letter);
        const Folder slot = data.make(letter);
        if (sorted) {
            slot.remove(previousName);
            const Folder aside = slot.make(previousName);
            spaceChecked(root, [&] {
                aside.replace(stagingName, *earlier);
                keepWhatIsUsed(slot, *old, manifest);
            });
        }
        spaceChecked(root, [&] { slot.replace(stagingName, published); });
    }
    Slot slot{letter, data.make(letter), folder / bundleName, staging, previous, std::nullopt};
    (void)slot.folder.make(bundleName);
    // Only a real folder is what an earlier run set aside; anything else there is a stray.
    if (realFolder(previous) && realFolder(previous / bundleName))
        slot.previousManifest = manifestOf(staged(previous / stagingName), key);
    return slot;
}

void dropPrevious(const Slot& slot) {
    slot.folder.remove(previousName);
}

} // namespace velmora
