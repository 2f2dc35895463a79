// Internal to engine/update: only the layer's own sources and tests include it.
#pragma once

#include "engine/store/folder.h"
#include "engine/store/writer.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

// The files of a bundle as an assembly writes them.
namespace velmora {

// The bundle being assembled, and the files an assembly opens in it for writing, each beneath the
// bundle's descriptor, its folders made as needed, each once per run and with one mkdir, so that
// the cost grows with the number of distinct folders, not with their depth. A folder counts as
// made once it stands as a real folder, not before: whatever refused it (a link in its place) is
// met again by every later step that comes to it, the bodies kept after a failure included. The
// run's thread only.
class Targets {
  public:
    explicit Targets(Folder bundle);

    // The file at relative in the bundle for writing, created empty (0644) when nothing stands
    // there (O_EXCL: never over an entry that appeared meanwhile); a regular file already there
    // stays, with its content (no O_TRUNC: chunks already in place are proved and kept). index:
    // its place in the manifest. Failure::verification for anything else there, a link included,
    // and what Folder throws.
    [[nodiscard]] std::shared_ptr<const Target> open(const std::filesystem::path& relative,
                                                     std::size_t index);

    // The bundle's folders (relative to it) made or found as real folders so far, each once: they
    // are flushed before the slot can become active.
    [[nodiscard]] const std::set<std::string>& made() const noexcept { return made_; }

  private:
    // The folder that holds the file at relative, its folders made outermost first as needed.
    const Folder& folders(const std::filesystem::path& relative);

    const Folder bundle_;
    std::set<std::string> made_;
    std::optional<Folder> last_;       // the folder of the file opened last
    std::filesystem::path lastParent_; // its path relative to the bundle
};

} // namespace velmora
