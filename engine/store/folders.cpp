#include "engine/store/folders.h"

#include "engine/base/posix.h"
#include "engine/errors/failure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

bool isRegular(const fs::path& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

namespace {

// The end of makeFolder(): what stands at path must be a real folder.
void ensureFolder(const fs::path& path) {
    // An existing entry of another kind is refused here, like the platform's folder creation
    // refuses it.
    struct stat followed {};
    if (::stat(path.c_str(), &followed) != 0)
        throwErrno(path);
    if (!S_ISDIR(followed.st_mode))
        throwErrno(ENOTDIR, path);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        throwErrno(path);
    if (!S_ISDIR(info.st_mode))
        throw Failure(Failure::verification);
}

// One mkdir of path with 0700 whatever the umask; an entry already there is left to the caller.
void makeOne(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        if (::chmod(path.c_str(), 0700) != 0)
            throwErrno(path);
    } else if (errno != EEXIST) {
        // A folder that exists may still refuse mkdir (EACCES on a read-only parent).
        const int error = errno;
        struct stat existing {};
        if (::stat(path.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
            errno = error;
            throwErrno(path);
        }
    }
}

} // namespace

void makeFolder(const fs::path& path) {
    // Created outermost first, so each new folder gets 0700 whatever the umask.
    fs::path partial;
    for (const fs::path& piece : path) {
        partial /= piece;
        makeOne(partial);
    }
    ensureFolder(path);
}

void walk(const fs::path& folder,
          const std::function<bool(const fs::path& path, std::string_view relative,
                                   fs::file_type type)>& visit) {
    // Every path below is folder / relative, so its relative part starts here.
    const std::size_t prefix = (folder / "x").native().size() - 1;
    // Without follow_directory_symlink a link to a folder is listed, not entered.
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_type type = it->symlink_status().type();
        const bool enter =
            visit(it->path(), std::string_view(it->path().native()).substr(prefix), type);
        if (type == fs::file_type::directory && !enter)
            it.disable_recursion_pending();
    }
}

} // namespace velmora
