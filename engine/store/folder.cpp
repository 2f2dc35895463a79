#include "engine/store/folder.h"

#include "engine/base/posix.h"
#include "engine/errors/failure.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> walking = false;   // walkAlways()
std::atomic<bool> noOpenat2 = false; // the kernel said ENOSYS once: it has none

// The refusal for a link met (ELOOP, as openat2 and O_NOFOLLOW report it), else the error.
[[noreturn]] void fail(int error, const fs::path& path) {
    if (error == ELOOP)
        throw Failure(Failure::verification);
    throwErrno(error, path);
}

// The components of relative, each a name of its folder; EXDEV (errno) for a ".." or an absolute
// path, as openat2 refuses them beneath a folder.
bool components(const fs::path& relative, std::vector<std::string>& names) noexcept {
    for (const fs::path& piece : relative) {
        if (piece.has_root_directory() || piece.has_root_name() || piece == "..") {
            errno = EXDEV;
            return false;
        }
        if (!piece.empty() && piece != ".")
            names.push_back(piece.string());
    }
    return true;
}

// openat() of name in folder with O_NOFOLLOW; a link there reads as ELOOP even where
// O_DIRECTORY made it ENOTDIR, so that every road reports a link alike.
int openOne(int folder, const std::string& name, int flags, mode_t mode) noexcept {
    const int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW, mode);
    if (fd < 0 && errno == ENOTDIR) {
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            errno = ELOOP;
        else
            errno = ENOTDIR;
    }
    return fd;
}

// Without openat2: each folder on the way opened by itself with O_NOFOLLOW | O_DIRECTORY, then the
// last component with O_NOFOLLOW.
int walked(int folder, const fs::path& relative, int flags, mode_t mode) noexcept {
    std::vector<std::string> names;
    if (!components(relative, names))
        return -1;
    if (names.empty())
        names.emplace_back(".");
    Descriptor held;
    int at = folder;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        Descriptor next(openOne(at, names[i], O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
        if (!next)
            return -1;
        held = std::move(next);
        at = held.get();
    }
    return openOne(at, names.back(), flags, mode);
}

// The entry at relative beneath folder opened with flags, never through a link; -1 with errno
// (ELOOP for a link met) when it cannot be.
int beneath(int folder, const fs::path& relative, int flags, mode_t mode) noexcept {
    flags |= O_CLOEXEC;
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    if (!walking && !noOpenat2) {
        open_how how{};
        // Without O_NOFOLLOW a link at the last component is one more that RESOLVE_NO_SYMLINKS
        // refuses (ELOOP), rather than a descriptor of the link for O_PATH.
        how.flags = static_cast<std::uint64_t>(flags & ~O_NOFOLLOW);
        how.mode = creates ? mode : 0; // any other mode is EINVAL
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const char* name = relative.empty() ? "." : relative.c_str();
        const auto fd = static_cast<int>(::syscall(SYS_openat2, folder, name, &how, sizeof how));
        if (fd >= 0 || errno != ENOSYS)
            return fd;
        noOpenat2 = true;
    }
    return walked(folder, relative, flags, mode);
}

// The folder that holds the entry at relative, open beneath folder, and the entry's name in it.
struct Place {
    Descriptor held; // empty when it is folder itself
    int folder = -1;
    std::string name;
};

// Place of relative beneath folder; -1 in place.folder with errno when that folder cannot be
// opened, EINVAL when relative names no entry of its own.
Place placeOf(int folder, const fs::path& relative) noexcept {
    Place place;
    std::vector<std::string> names;
    if (!components(relative, names))
        return place;
    if (names.empty()) {
        errno = EINVAL;
        return place;
    }
    place.name = std::move(names.back());
    names.pop_back();
    if (names.empty()) {
        place.folder = folder;
        return place;
    }
    fs::path parent;
    for (const std::string& name : names)
        parent /= name;
    place.held.reset(beneath(folder, parent, O_RDONLY | O_DIRECTORY, 0));
    place.folder = place.held.get();
    return place;
}

// The type of a listed entry as std::filesystem names it.
fs::file_type kindOf(unsigned char type) noexcept {
    switch (type) {
    case DT_DIR:
        return fs::file_type::directory;
    case DT_REG:
        return fs::file_type::regular;
    case DT_LNK:
        return fs::file_type::symlink;
    case DT_FIFO:
        return fs::file_type::fifo;
    case DT_SOCK:
        return fs::file_type::socket;
    case DT_CHR:
        return fs::file_type::character;
    case DT_BLK:
        return fs::file_type::block;
    default:
        return fs::file_type::unknown;
    }
}

// Closes a listing (and its descriptor); a deleter type of its own, as closedir's declaration
// carries attributes that a function pointer type does not keep.
struct CloseDirectory {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, CloseDirectory>;

// The entries of the folder open as folder, with their types (a link's own), but "." and "..".
std::vector<std::pair<std::string, fs::file_type>> entries(int folder, const fs::path& path) {
    // A descriptor of its own: the listing moves its offset.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        throwErrno(path);
    Directory directory(::fdopendir(listing));
    if (!directory) {
        const int error = errno;
        ::close(listing);
        throwErrno(error, path);
    }
    std::vector<std::pair<std::string, fs::file_type>> found;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (!entry)
            break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems do not say in the listing.
            struct stat info {};
            if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                throwErrno(path / entry->d_name);
            type = IFTODT(info.st_mode);
        }
        found.emplace_back(std::string(name), kindOf(type));
    }
    if (errno != 0)
        throwErrno(path);
    return found;
}

// Removes name from the folder open as folder, a folder with everything in it; path names it.
void removeAt(int folder, const std::string& name, const fs::path& path) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT)
        return;
    if (errno != EISDIR)
        throwErrno(path);
    const Descriptor inner(openOne(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!inner)
        fail(errno, path);
    for (const auto& [entry, type] : entries(inner.get(), path))
        removeAt(inner.get(), entry, path / entry);
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throwErrno(path);
}

void walkIn(int folder, const fs::path& path, const std::string& prefix,
            const std::function<bool(std::string_view, fs::file_type)>& visit) {
    for (const auto& [name, type] : entries(folder, path)) {
        const std::string relative = prefix + name;
        if (!visit(relative, type) || type != fs::file_type::directory)
            continue;
        const Descriptor inner(openOne(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!inner)
            fail(errno, path / name);
        walkIn(inner.get(), path / name, relative + '/', visit);
    }
}

} // namespace

void walkAlways(bool on) noexcept {
    walking = on;
}

Folder::Folder(fs::path path) : path_(std::move(path)) {
    folder_.reset(openOne(AT_FDCWD, path_.string(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!folder_)
        fail(errno, path_);
}

Folder::Folder(Descriptor folder, fs::path path) noexcept
    : folder_(std::move(folder)), path_(std::move(path)) {}

fs::path Folder::at(const fs::path& relative) const {
    return relative.empty() ? path_ : path_ / relative;
}

Folder Folder::folder(const fs::path& relative) const {
    Descriptor opened(beneath(get(), relative, O_RDONLY | O_DIRECTORY, 0));
    if (!opened)
        fail(errno, at(relative));
    return {std::move(opened), at(relative)};
}

Folder Folder::make(const fs::path& relative) const {
    std::vector<std::string> names;
    if (!components(relative, names))
        throwErrno(at(relative));
    if (names.empty())
        return folder({});
    // Each folder made in the one before, which is open: one mkdir and one open a level.
    Descriptor held;
    int parent = get();
    fs::path path = path_;
    for (const std::string& name : names) {
        path /= name;
        const bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
        const int refused = made || errno == EEXIST ? 0 : errno;
        Descriptor next(openOne(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!next)
            fail(errno == ENOENT && refused != 0 ? refused : errno, path);
        if (made && ::fchmod(next.get(), 0700) != 0)
            throwErrno(path);
        held = std::move(next);
        parent = held.get();
    }
    return {std::move(held), std::move(path)};
}

Descriptor Folder::file(const fs::path& relative, int flags, mode_t mode) const {
    Descriptor opened(beneath(get(), relative, flags, mode));
    if (!opened)
        fail(errno, at(relative));
    return opened;
}

std::optional<struct stat> Folder::entry(const fs::path& relative) const {
    const Place place = placeOf(get(), relative);
    if (place.folder < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        fail(errno, at(relative));
    }
    struct stat info {};
    if (::fstatat(place.folder, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return info;
    if (errno == ENOENT)
        return std::nullopt;
    throwErrno(at(relative));
}

void Folder::remove(const fs::path& relative) const {
    const Place place = placeOf(get(), relative);
    if (place.folder < 0) {
        if (errno == ENOENT)
            return;
        fail(errno, at(relative));
    }
    removeAt(place.folder, place.name, at(relative));
}

void Folder::rename(const fs::path& from, const Folder& into, const fs::path& to) const {
    const Place source = placeOf(get(), from);
    if (source.folder < 0)
        fail(errno, at(from));
    const Place target = placeOf(into.get(), to);
    if (target.folder < 0)
        fail(errno, into.at(to));
    if (::renameat(source.folder, source.name.c_str(), target.folder, target.name.c_str()) != 0)
        throwErrno(at(from));
}

void Folder::replace(const fs::path& relative, std::span<const std::byte> data) const {
    const Place place = placeOf(get(), relative);
    if (place.folder < 0)
        fail(errno, at(relative));
    replaceFile(place.folder, place.name, data, at(relative));
}

void Folder::flush() const {
    if (::fsync(get()) != 0)
        throwErrno(path_);
}

void Folder::walk(
    const std::function<bool(std::string_view relative, fs::file_type type)>& visit) const {
    walkIn(get(), path_, {}, visit);
}

} // namespace velmora
