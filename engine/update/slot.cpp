#include "engine/update/slot.h"

#include "engine/base/posix.h"
#include "engine/errors/nospace.h"
#include "engine/format/crypto.h"
#include "engine/format/names.h"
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

// Sorts what an earlier run left of the build old into what stays, what goes aside and what
// goes, for the build published.
void keepWhatIsUsed(const Slot& slot, const Manifest& old, const Manifest& published) {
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

    const fs::path aside = slot.previous / bundleName;
    std::vector<std::pair<fs::path, std::string>> moves; // path, relative
    std::vector<fs::path> strays;
    // Links are listed, never followed, and no folder behind a link is entered: only the slot's
    // own files are moved or removed.
    walk(slot.bundle, [&](const fs::path& path, std::string_view relative, fs::file_type type) {
        if (type == fs::file_type::directory)
            return true;
        if (type == fs::file_type::regular && paths.contains(relative))
            return true;
        if (type == fs::file_type::regular && useful.contains(relative))
            moves.emplace_back(path, std::string(relative));
        else
            strays.push_back(path);
        return true;
    });
    for (const fs::path& stray : strays)
        fs::remove(stray);
    for (const auto& [path, relative] : moves) {
        const fs::path to = aside / relative;
        makeFolder(to.parent_path());
        fs::rename(path, to);
    }
}

} // namespace

Slot prepare(const fs::path& root, const std::optional<Updater::Installed>& installed,
             std::span<const std::byte> published, const Manifest& manifest,
             const PublicKey& key) {
    Slot slot;
    const bool second = installed && installed->slot == "A";
    slot.letter = second ? std::string("B") : std::string("A");
    slot.folder = root / slot.letter;
    slot.bundle = slot.folder / bundleName;
    slot.staging = slot.folder / stagingName;
    slot.previous = slot.folder / previousName;

    // A staging file equal to the published bytes means an earlier run began this same build
    // here: its chunks are kept and proved in place.
    const std::optional<Bytes> earlier = staged(slot.staging);
    if (!earlier ||
        !std::equal(earlier->begin(), earlier->end(), published.begin(), published.end())) {
        const std::optional<Manifest> old = manifestOf(earlier, key);
        if (old && realFolder(slot.folder) && realFolder(slot.bundle)) {
            // Another build: what the published one can use of it stays, in place or aside.
            std::error_code error;
            if (fs::symlink_status(slot.previous, error).type() != fs::file_type::not_found)
                fs::remove_all(slot.previous);
            makeFolder(slot.previous);
            spaceChecked(root, [&] {
                replaceFile(slot.previous / stagingName, *earlier);
                keepWhatIsUsed(slot, *old, manifest);
            });
        } else {
            std::error_code error;
            if (fs::symlink_status(slot.folder, error).type() != fs::file_type::not_found)
                fs::remove_all(slot.folder);
            makeFolder(slot.folder);
        }
        spaceChecked(root, [&] { replaceFile(slot.staging, published); });
    }
    makeFolder(slot.folder);
    makeFolder(slot.bundle);
    if (realFolder(slot.previous / bundleName))
        slot.previousManifest = manifestOf(staged(slot.previous / stagingName), key);
    return slot;
}

void dropPrevious(const Slot& slot) {
    std::error_code error;
    if (fs::symlink_status(slot.previous, error).type() != fs::file_type::not_found)
        fs::remove_all(slot.previous);
}

} // namespace velmora
