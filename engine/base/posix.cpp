#include "engine/base/posix.h"

#include "engine/base/descriptor.h"
#include "engine/base/temporary_file.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// A failed call's errno and the path it was for, as std::filesystem::filesystem_error carries
// them, so that a reader of the error (cause()) takes the path apart from the reason without
// reading the text. Its text stays the one of std::system_error(error, std::generic_category(),
// path), "PATH: REASON", which the tools print as it is.
class PathError : public fs::filesystem_error {
  public:
    PathError(int error, const fs::path& path)
        : fs::filesystem_error(path.string(), path,
                               std::error_code(error, std::generic_category())),
          text_(std::system_error(code(), path.string()).what()) {}

    [[nodiscard]] const char* what() const noexcept override { return text_.what(); }

  private:
    std::runtime_error text_; // shares its text with the copies, so copying never throws
};

// Writes all of data with write(from, length, done), which writes part of what is left (done
// bytes in) as write(2) does, retrying short and interrupted writes; throws for path.
template <typename Write>
void whole(std::span<const std::byte> data, const fs::path& path, Write write) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = write(data.data() + done, data.size() - done, done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            throwErrno(path);
        done += static_cast<std::size_t>(put);
    }
}

} // namespace

void throwErrno(const fs::path& path) {
    throwErrno(errno, path);
}

void throwErrno(int error, const fs::path& path) {
    throw PathError(error, path);
}

std::optional<std::int64_t> available(const fs::path& path) {
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0)
        throwErrno(path);
    return static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
}

void flushFolder(const fs::path& folder) {
    const Descriptor entries(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!entries || ::fsync(entries.get()) != 0)
        throwErrno(folder);
}

std::optional<struct stat> entryAt(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0)
        return info;
    if (errno == ENOENT)
        return std::nullopt;
    throwErrno(path);
}

std::int64_t readAt(int fd, std::span<std::byte> data, std::int64_t offset) noexcept {
    for (;;) {
        const ssize_t got = ::pread(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

void writeAllAt(int fd, std::span<const std::byte> data, std::int64_t offset,
                const fs::path& path) {
    whole(data, path, [&](const std::byte* from, std::size_t length, std::size_t done) {
        return ::pwrite(fd, from, length, static_cast<off_t>(offset) + static_cast<off_t>(done));
    });
}

std::int64_t readFull(int fd, std::span<std::byte> data) noexcept {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

void writeAll(int fd, std::span<const std::byte> data, const fs::path& path) {
    whole(data, path, [&](const std::byte* from, std::size_t length, std::size_t) {
        return ::write(fd, from, length);
    });
}

void replaceFile(const fs::path& target, std::span<const std::byte> data) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const Descriptor entries(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!entries)
        throwErrno(folder);
    replaceFile(entries.get(), target.filename().string(), data, target);
}

void replaceFile(int folder, const std::string& name, std::span<const std::byte> data,
                 const fs::path& target) {
    // One temporary name per target: a writer killed before its rename leaves at most this one
    // file, and the next replace of the same target removes it first.
    const std::string temporaryName = "." + name + ".tmp";
    const fs::path temporary = target.parent_path() / temporaryName;
    if (::unlinkat(folder, temporaryName.c_str(), 0) != 0 && errno != ENOENT)
        throwErrno(temporary);
    {
        const Descriptor file(::openat(folder, temporaryName.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file)
            throwErrno(temporary);
        TemporaryFile remove(folder, temporaryName);
        writeAll(file.get(), data, temporary);
        // Flushed before the rename: otherwise a power cut can leave target renamed but empty.
        if (::fsync(file.get()) != 0)
            throwErrno(temporary);
        if (::renameat(folder, temporaryName.c_str(), folder, name.c_str()) != 0)
            throwErrno(target);
        remove.keep();
    }
    // The rename itself lives in the folder's entries; flush them too.
    if (::fsync(folder) != 0)
        throwErrno(target.has_parent_path() ? target.parent_path() : fs::path("."));
}

Bytes load(const fs::path& path) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        throwErrno(path);
    Bytes data;
    std::array<std::byte, 65536> buffer{};
    for (;;) {
        const std::int64_t got = readFull(file.get(), buffer);
        if (got < 0)
            throwErrno(path);
        data.insert(data.end(), buffer.begin(), buffer.begin() + got);
        if (got < static_cast<std::int64_t>(buffer.size()))
            return data;
    }
}

} // namespace velmora
