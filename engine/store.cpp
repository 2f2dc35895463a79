#include "store.h"

#include "descriptor.h"
#include "failure.h"
#include "removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

void fail(const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), path.string());
}

std::optional<std::int64_t> available(const fs::path& path) {
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0)
        fail(path);
    return static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
}

void flushFolder(const fs::path& folder) {
    const Descriptor entries(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!entries || ::fsync(entries.get()) != 0)
        fail(folder);
}

std::int64_t fill(int fd, std::span<std::byte> data) noexcept {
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
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            fail(path);
        done += static_cast<std::size_t>(put);
    }
}

namespace {

std::string hex(const std::array<unsigned char, 32>& sum) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < sum.size(); ++i) {
        text[2 * i] = digits[sum[i] >> 4];
        text[2 * i + 1] = digits[sum[i] & 0xf];
    }
    return text;
}

// Opens path for reading a chunk of count bytes at offset: only a regular file, never through a
// final link, and only when it is long enough.
Descriptor chunkFile(const fs::path& path, std::int64_t offset, std::int64_t count) noexcept {
    if (!regular(path) || offset < 0 || count < 0 || count > chunkSize)
        return {};
    // O_NOFOLLOW: a link swapped in after the test above is refused too.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return {};
    // A file too short to hold the chunk, as a fresh slot's files are, costs no read.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < offset + count)
        return {};
    return file;
}

} // namespace

std::string digest(std::span<const std::byte> data) {
    std::array<unsigned char, 32> sum{};
    unsigned int length = 0;
    // EVP_Digest uses the processor's SHA extensions where it has them.
    EVP_Digest(data.data(), data.size(), sum.data(), &length, EVP_sha256(), nullptr);
    return hex(sum);
}

Digest::Digest() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

void Digest::add(std::span<const std::byte> piece) noexcept {
    EVP_DigestUpdate(context_.get(), piece.data(), piece.size());
}

std::string Digest::text() {
    std::array<unsigned char, 32> sum{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), sum.data(), &length);
    return hex(sum);
}

bool regular(const fs::path& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void directory(const fs::path& path) {
    // Created outermost first, so each new folder gets 0700 whatever the umask.
    fs::path partial;
    for (const fs::path& piece : path) {
        partial /= piece;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            if (::chmod(partial.c_str(), 0700) != 0)
                fail(partial);
        } else if (errno != EEXIST) {
            // A folder that exists may still refuse mkdir (EACCES on a read-only parent).
            const int error = errno;
            struct stat existing {};
            if (::stat(partial.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
                errno = error;
                fail(partial);
            }
        }
    }
    // An existing entry of another kind at the last step is refused here, like the platform's
    // folder creation refuses it.
    struct stat followed {};
    if (::stat(path.c_str(), &followed) != 0)
        fail(path);
    if (!S_ISDIR(followed.st_mode))
        throw std::system_error(ENOTDIR, std::generic_category(), path.string());
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        fail(path);
    if (!S_ISDIR(info.st_mode))
        throw Failure(Failure::verification);
}

std::optional<Bytes> read(const fs::path& path, std::int64_t offset, std::int64_t count,
                          std::string_view expected) noexcept {
    const Descriptor file = chunkFile(path, offset, count);
    if (!file)
        return std::nullopt;
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::nullopt;
    try {
        Bytes data(static_cast<std::size_t>(count));
        const std::int64_t got = fill(file.get(), data);
        if (got != count || (got == 0 && count != 0))
            return std::nullopt;
        if (digest(data) != expected)
            return std::nullopt;
        return data;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool holds(const fs::path& path, std::int64_t offset, std::int64_t count,
           std::string_view expected) noexcept {
    const Descriptor file = chunkFile(path, offset, count);
    if (!file)
        return false;
    // Small enough to stay in the core's cache between the read and the hash.
    constexpr std::size_t bufferSize = 256 * 1024;
    try {
        thread_local std::vector<std::byte> buffer(bufferSize);
        Digest sum;
        std::int64_t at = offset;
        const std::int64_t end = offset + count;
        while (at < end) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(end - at, static_cast<std::int64_t>(buffer.size())));
            const ssize_t got = ::pread(file.get(), buffer.data(), want, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            sum.add(std::span(buffer.data(), static_cast<std::size_t>(got)));
            at += got;
        }
        return sum.text() == expected;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void replace(const fs::path& target, std::span<const std::byte> data) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // One temporary name per target: a writer killed before its rename leaves at most this one
    // file, and the next replace of the same target removes it first.
    std::string name = target.filename().string();
    name.insert(0, 1, '.');
    name += ".tmp";
    const fs::path temporary = folder / name;
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        fail(temporary);
    {
        const Descriptor file(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file)
            fail(temporary);
        Removal remove(temporary);
        writeAll(file.get(), data, temporary);
        // Flushed before the rename: otherwise a power cut can leave target renamed but empty.
        if (::fsync(file.get()) != 0)
            fail(temporary);
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            fail(target);
        remove.keep();
    }
    // The rename itself lives in the folder's entries; flush them too.
    flushFolder(folder);
}

Bytes load(const fs::path& path) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        fail(path);
    Bytes data;
    std::array<std::byte, 65536> buffer{};
    for (;;) {
        const std::int64_t got = fill(file.get(), buffer);
        if (got < 0)
            fail(path);
        data.insert(data.end(), buffer.begin(), buffer.begin() + got);
        if (got < static_cast<std::int64_t>(buffer.size()))
            return data;
    }
}

} // namespace velmora
