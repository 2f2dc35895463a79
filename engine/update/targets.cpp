/*
 * Opens a bundle's files for writing and makes the folders on their way. The folder of the last
 * file stays open, so that neighbouring files share it, and the paths of folders made are
 * remembered, so that later files start from the deepest one.
 */
#include "engine/update/internal/targets.h"

#include "engine/base/descriptor.h"
#include "engine/errors/failure.h"
#include "engine/store/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace velmora {

namespace fs = std::filesystem;

Targets::Targets(Folder bundle) : bundle_(std::move(bundle)) {}

const Folder& Targets::folders(const fs::path& relative) {
    const fs::path parent = relative.parent_path();
    if (last_ && parent == lastParent_)
        return *last_;
    // The deepest folder on the way that this run made already: opened again from the bundle,
    // and the rest made from there.
    fs::path known;
    fs::path rest;
    for (const fs::path& piece : parent) {
        // With only a made, a/b/c splits into known a and rest b/c. Once one piece goes to rest,
        // those after it must follow, or the path would lose its order.
        if (rest.empty() && made_.contains((known / piece).native()))
            known /= piece;
        else
            rest /= piece;
    }
    Folder at = bundle_.folder(known);
    if (!rest.empty()) {
        at = at.make(rest);
        for (const fs::path& piece : rest) {
            known /= piece;
            made_.insert(known.native());
        }
    }
    // Replaces the folder held before, so a reference returned earlier lasts only until a call
    // with another parent.
    last_.emplace(std::move(at));
    lastParent_ = parent;
    return *last_;
}

std::shared_ptr<const Target> Targets::open(const fs::path& relative, std::size_t index) {
    const Folder& folder = folders(relative);
    const fs::path name = relative.filename();
    auto file = std::make_shared<Target>();
    file->path = folder.path() / name;
    file->name = DataFolder::inBundle(relative).native();
    file->file = index;
    const std::optional<struct stat> entry = folder.entry(name);
    if (entry && !S_ISREG(entry->st_mode))
        throw Failure(Failure::verification);
    // No O_TRUNC: bytes already in the file stay. O_EXCL fails if the name was taken since the
    // look above.
    file->out =
        entry ? folder.file(name, O_WRONLY) : folder.file(name, O_CREAT | O_EXCL | O_WRONLY, 0644);
    return file;
}

} // namespace velmora
