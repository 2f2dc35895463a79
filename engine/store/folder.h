#pragma once

#include "engine/base/descriptor.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

// A folder of the data folder held open, and the entries the engine makes, opens, removes and
// renames in it: each reached from the folder's descriptor without following a link.
namespace velmora {

// A folder held by its descriptor. Every entry beneath it is reached from that descriptor, one
// component after another, without following a link and without leaving it ("..", an absolute
// path): with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, else by a
// walk that opens each folder on the way with O_NOFOLLOW | O_DIRECTORY. So whatever someone left
// in the data folder, nothing done through a Folder resolves outside it; the folder itself is
// what it was when it was opened, whatever replaces its path since.
//
// relative: a path beneath the folder ("Contents/Info.plist"; empty for the folder itself). A link
// met anywhere on the way, the last component included, is Failure::verification; a ".." or an
// absolute path is std::system_error EXDEV; every other error is the system's, naming the full
// path (path() / relative). Move-only; its calls only read the descriptor, so any thread may
// make them at once.
class Folder {
  public:
    // Opens the real folder at path, the one path taken as given (the data folder, which the
    // Updater made and holds). Failure::verification when a link stands there; std::system_error
    // when it cannot be opened (ENOTDIR for an entry of another kind).
    explicit Folder(std::filesystem::path path);

    // The folder's path as it was opened: what errors name.
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // Its descriptor (O_RDONLY | O_DIRECTORY), owned by this.
    [[nodiscard]] int get() const noexcept { return folder_.get(); }

    // The real folder at relative, opened again: ENOTDIR for an entry of another kind, ENOENT
    // when nothing is there.
    [[nodiscard]] Folder folder(const std::filesystem::path& relative) const;
    // Makes each folder along relative that is missing, outermost first, each new one with
    // permissions 0700 whatever the umask; real folders already there are kept, and a folder
    // that exists still counts when mkdir refuses (EACCES on a read-only parent). Returns the
    // last, open. ENOTDIR for an entry of another kind where a folder belongs.
    [[nodiscard]] Folder make(const std::filesystem::path& relative) const;
    // The file at relative opened with flags (O_CLOEXEC and O_NOFOLLOW added) and, when they
    // create it, mode. With O_CREAT | O_EXCL a link there is EEXIST, as anything else there is.
    [[nodiscard]] Descriptor file(const std::filesystem::path& relative, int flags,
                                  mode_t mode = 0) const;
    // What lstat says of the entry at relative itself; nothing when no entry is there, nor the
    // folder that would hold it.
    [[nodiscard]] std::optional<struct stat> entry(const std::filesystem::path& relative) const;
    // Removes the entry at relative, a folder with everything in it; a link is removed itself,
    // never what it points to. Nothing to do when nothing is there.
    void remove(const std::filesystem::path& relative) const;
    // Renames the entry at from to to beneath into (this folder or another), replacing what
    // stands there as rename(2) does; the folder that is to hold it must exist.
    void rename(const std::filesystem::path& from, const Folder& into,
                const std::filesystem::path& to) const;
    // replaceFile() (posix.h) of the file at relative: its temporary file, its rename and the
    // flush of its folder, all beneath this one.
    void replace(const std::filesystem::path& relative, std::span<const std::byte> data) const;
    // Flushes the folder's entries (the names created, renamed or removed in it) to the disk.
    void flush() const;

    // Every entry below the folder, depth first, each folder before what it holds: its path
    // relative to the folder and its type, a link's own (a link is listed, never followed).
    // visit returns whether to enter a folder it is given. Throws what visit throws.
    void walk(const std::function<bool(std::string_view relative, std::filesystem::file_type type)>&
                  visit) const;

  private:
    Folder(Descriptor folder, std::filesystem::path path) noexcept;

    [[nodiscard]] std::filesystem::path at(const std::filesystem::path& relative) const;

    Descriptor folder_;
    std::filesystem::path path_;
};

// Whether every Folder reaches its entries by the walk, even where the kernel has openat2: the
// road of kernels without it, for its tests. Any thread; takes effect at the next call.
void walkAlways(bool on) noexcept;

} // namespace velmora
