/*
 * Clears a slot of what its manifest does not list: the manifest's paths become lookup sets, a
 * walk sorts the slot's entries into kept and stray, and the strays are then removed.
 */
#include "engine/store/sweep.h"

#include "engine/store/data_folder.h"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

void sweep(const Folder& slot, const Manifest& manifest) {
    // Views of the manifest's own paths: a build of many small files costs no second copy.
    std::unordered_set<std::string_view> files;
    std::set<std::string> needed; // folders that hold a listed file, at any depth
    // For "a/b/c" this adds "a/b", then "a"; a later "a/b/d" stops at "a/b", whose parents are
    // already in.
    for (const Manifest::File& file : manifest.files) {
        files.insert(file.path);
        for (fs::path folder = fs::path(file.path).parent_path(); !folder.empty();
             folder = folder.parent_path())
            if (!needed.insert(folder.string()).second)
                break;
    }
    // The slash keeps out a sibling whose name merely begins with the bundle's.
    const std::string inBundle = std::string(DataFolder::bundleName) + '/';
    std::vector<std::string> strays;
    slot.walk([&](std::string_view relative, fs::file_type type) {
        if (relative == DataFolder::bundleName && type == fs::file_type::directory)
            return true;
        if (relative.starts_with(inBundle)) {
            const std::string_view inside = relative.substr(inBundle.size());
            if (type == fs::file_type::directory && needed.contains(std::string(inside)))
                return true;
            if (type == fs::file_type::regular && files.contains(inside))
                return true;
        } else if ((relative == DataFolder::stagingName && type == fs::file_type::regular) ||
                   (relative == DataFolder::previousName && type == fs::file_type::directory)) {
            return false;
        }
        // A listed name of the wrong type ends here too; a stray folder is noted once, not
        // entered.
        strays.emplace_back(relative);
        return false;
    });
    // Removed only after the walk, so no folder changes while it is being iterated.
    for (const std::string& stray : strays)
        slot.remove(stray);
}

} // namespace velmora
