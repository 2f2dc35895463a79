/*
 * Clears a channel folder of the objects that no retained build needs. prune() gathers the names
 * needed by the current manifest and by the highest builds into one set, then holds each entry of
 * the objects folder against it. The whole list is made before the first unlink, so a manifest
 * that fails to decode leaves the channel as it was, and a dry run can return the same list.
 */
#include "tools/velmora-publish/prune.h"

#include "tools/velmora-publish/channel.h"

#include "engine/base/posix.h"
#include "engine/format/decode.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "engine/store/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>

namespace velmora::publish {

namespace fs = std::filesystem;

namespace {

// Adds what manifest needs below objects/ to needed: its chunks' digests and its deltas' names.
void need(const Manifest& manifest, std::set<std::string>& needed) {
    for (const Manifest::File& file : manifest.files) {
        needed.insert(file.chunks.begin(), file.chunks.end());
        // deltaName() gives a path below the channel; cutting off the length of objectName("")
        // leaves the bare file name, which is what the sweep in prune() compares.
        for (const Manifest::Delta& delta : file.deltas)
            needed.insert(
                deltaName(file.chunks[static_cast<std::size_t>(delta.chunk)], delta.reference)
                    .substr(objectName("").size()));
    }
}

} // namespace

Pruned prune(const fs::path& channel, std::int64_t keep, bool dryRun) {
    if (keep < 1)
        throw std::runtime_error("--keep needs 1 or more builds, not " + std::to_string(keep));
    const fs::path current = channel / manifestName;
    if (!isRegular(current))
        throw std::runtime_error(channel.string() + " has no " + std::string(manifestName) +
                                 "; is it a channel folder?");

    const std::map<std::int64_t, fs::path, std::greater<>> builds = kept(channel);
    const fs::path folder = channel / buildsName;

    Pruned pruned;
    std::set<std::string> needed; // chunks' digests, and the deltas' names below objects/
    // Comes on top of keep: the current manifest's objects stay even when its build is not among
    // the highest ones.
    need(decoded(current), needed);
    for (const auto& [build, file] : builds) {
        // The map runs from the highest build down, so the first keep entries are the ones that
        // stay: with keep 2 and builds 9, 7 and 4, 9 and 7 stay and the manifest of 4 goes.
        if (static_cast<std::int64_t>(pruned.kept.size()) < keep) {
            pruned.kept.push_back(build);
            need(decoded(file), needed);
        } else {
            pruned.manifests.push_back("builds/" + file.filename().string());
        }
    }

    const fs::path objects = channel / objectFolder;
    // symlink_status does not follow a link, so a link in the folder's place is not swept; a
    // missing folder just leaves the list empty.
    if (fs::is_directory(fs::symlink_status(objects)))
        for (const fs::directory_entry& entry : fs::directory_iterator(objects)) {
            const std::string name = entry.path().filename().string();
            // A chunk's frame goes with its chunk.
            const std::string chunk = name.ends_with(frameSuffix)
                                          ? name.substr(0, name.size() - frameSuffix.size())
                                          : name;
            // The shortened name finds a chunk or its frame, the whole name a delta.
            if (name.starts_with(".") || needed.contains(chunk) || needed.contains(name))
                continue;
            struct stat info {};
            if (::lstat(entry.path().c_str(), &info) != 0)
                throwErrno(entry.path());
            pruned.objects.push_back(objectName(name));
            pruned.bytes += info.st_size;
        }
    // A directory is read in no set order; sorting makes the result the same from run to run.
    std::sort(pruned.objects.begin(), pruned.objects.end());
    if (dryRun)
        return pruned;

    // A file that is already gone counts as removed.
    for (const std::vector<std::string>* list : {&pruned.objects, &pruned.manifests})
        for (const std::string& name : *list)
            if (::unlink((channel / name).c_str()) != 0 && errno != ENOENT)
                throwErrno(channel / name);
    if (!pruned.objects.empty())
        flushFolder(objects);
    if (!pruned.manifests.empty())
        flushFolder(folder);
    return pruned;
}

} // namespace velmora::publish
