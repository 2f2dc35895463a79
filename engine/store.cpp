#include "engine/store.h"

#include "engine/descriptor.h"
#include "engine/failure.h"
#include "engine/posix.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    if (!isRegular(path) || offset < 0 || count < 0 || count > chunkSize)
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

bool isRegular(const fs::path& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

namespace {

// The end of makeFolder() and makeSubfolder(): what stands at path must be a real folder.
void ensureFolder(const fs::path& path) {
    // An existing entry of another kind is refused here, like the platform's folder creation
    // refuses it.
    struct stat followed {};
    if (::stat(path.c_str(), &followed) != 0)
        throwErrno(path);
    if (!S_ISDIR(followed.st_mode))
        throw std::system_error(ENOTDIR, std::generic_category(), path.string());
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

void makeSubfolder(const fs::path& path) {
    makeOne(path);
    ensureFolder(path);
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

} // namespace velmora
