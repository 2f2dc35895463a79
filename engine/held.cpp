#include "engine/held.h"

#include "engine/buffers.h"
#include "engine/posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

Body Held::take() {
    if (!file_)
        return std::move(body_);
    Bytes bytes = Buffers::chunks().take(static_cast<std::size_t>(size_));
    bytes.resize(static_cast<std::size_t>(size_));
    if (::lseek(file_.get(), 0, SEEK_SET) < 0)
        throw std::system_error(errno, std::generic_category(), "spooled body");
    const std::int64_t got = fill(file_.get(), bytes);
    if (got < 0)
        throw std::system_error(errno, std::generic_category(), "spooled body");
    if (got != size_)
        throw std::system_error(EIO, std::generic_category(), "spooled body cut short");
    file_.reset();
    size_ = 0;
    // The digest was taken as the bytes arrived, before they went to the file.
    return Body(std::move(bytes), std::move(body_.digest));
}

Descriptor spoolFile(const fs::path& folder) {
    // O_TMPFILE: the file has no name, so nothing is left behind whatever ends the process.
    Descriptor file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file)
        return file;
    if (errno != EOPNOTSUPP && errno != EISDIR)
        throwErrno(folder);
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (folder / ".spool-XXXXXX").string();
    file.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!file)
        throwErrno(folder);
    if (::unlink(name.c_str()) != 0)
        throwErrno(name);
    return file;
}

} // namespace velmora
