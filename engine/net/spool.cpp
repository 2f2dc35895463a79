/*
 * Spools bodies to nameless files on one volume and keeps a shared account of the space they take
 * and are still owed. Spool::file() admits a file only if the volume can bear it and promises its
 * size; writing turns promised bytes into held blocks, and closing or emptying the file undoes
 * that. The account sits in a ledger that each file shares with its spool, so it outlives
 * whichever goes first. Its mutex covers both the file operation and the matching change of the
 * figures.
 */
#include "engine/net/spool.h"

#include "engine/base/posix.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

namespace {

Descriptor unnamed(const Folder& folder) {
    // O_TMPFILE: the file has no name, so nothing is left behind whatever ends the process.
    Descriptor file(::openat(folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file)
        return file;
    // EISDIR is what a kernel that does not know O_TMPFILE answers, since it sees a plain open of
    // a directory for writing.
    if (errno != EOPNOTSUPP && errno != EISDIR)
        throwErrno(folder.path());
    // A file system without unnamed files: a named one, unlinked at once. Made through the
    // folder's entry in /proc, which is its descriptor, not its path.
    const std::string name = ".spool-XXXXXX";
    std::string made = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name;
    file.reset(::mkostemp(made.data(), O_CLOEXEC));
    if (!file)
        throwErrno(folder.path());
    // mkostemp has replaced the X's in place, so the tail of the path, as long as the template, is
    // the name to unlink.
    const std::string_view unique = std::string_view(made).substr(made.size() - name.size());
    if (::unlinkat(folder.get(), std::string(unique).c_str(), 0) != 0)
        throwErrno(folder.path() / unique);
    return file;
}

} // namespace

SpoolFile::SpoolFile(std::shared_ptr<SpoolLedger> ledger, Descriptor file,
                     std::int64_t size) noexcept
    : ledger_(std::move(ledger)), file_(std::move(file)), size_(size) {}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : ledger_(std::move(other.ledger_)), file_(std::move(other.file_)),
      written_(std::exchange(other.written_, 0)), size_(std::exchange(other.size_, 0)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
    if (this != &other) {
        // The file held until now leaves its own ledger's account before that ledger is replaced.
        reset();
        ledger_ = std::move(other.ledger_);
        file_ = std::move(other.file_);
        written_ = std::exchange(other.written_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SpoolFile::write(std::span<const std::byte> data) {
    // Under the ledger's lock, so that whoever asks the volume sees the bytes either both on it
    // and counted, or neither.
    const std::scoped_lock lock(ledger_->mutex);
    writeAll(file_.get(), data, "spooled body");
    const auto length = static_cast<std::int64_t>(data.size());
    // Bytes beyond the announced size were never promised. With size_ 10000 and 8000 written, 3000
    // more bytes lower promised by 2000, and with 4096-byte blocks held grows from 8192 to 12288.
    ledger_->promised -= std::clamp<std::int64_t>(size_ - written_, 0, length);
    ledger_->held += ledger_->taken(written_ + length) - ledger_->taken(written_);
    written_ += length;
}

void SpoolFile::reset() noexcept {
    if (!ledger_)
        return;
    {
        const std::scoped_lock lock(ledger_->mutex);
        file_.reset();
        ledger_->held -= ledger_->taken(written_);
        ledger_->promised -= std::max<std::int64_t>(size_ - written_, 0);
    }
    // Outside the lock's scope, because this may be the last reference and destroy the mutex with
    // the ledger.
    ledger_.reset();
    written_ = 0;
    size_ = 0;
}

void SpoolFile::clear() {
    const std::scoped_lock lock(ledger_->mutex);
    // ftruncate leaves the file offset where it was; without the seek the next write would start
    // past a hole.
    if (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) < 0)
        throw std::system_error(errno, std::generic_category(), "spooled body");
    ledger_->held -= ledger_->taken(written_);
    // Gives back just what the writes took off: 11000 bytes written of 10000 announced restore
    // 10000.
    ledger_->promised += std::min(written_, size_);
    written_ = 0;
}

fs::path SpoolFile::folder() const {
    return ledger_ ? ledger_->folder : fs::path();
}

Spool::Spool(Folder folder, Free free, std::int64_t reserve)
    : folder_(std::move(folder)), free_(std::move(free)), reserve_(reserve) {
    ledger_->folder = folder_.path();
    struct statvfs volume {};
    // If the query fails, the ledger's default block stays; a zero block would make taken() divide
    // by zero.
    if (::fstatvfs(folder_.get(), &volume) == 0 && volume.f_frsize > 0)
        ledger_->block = static_cast<std::int64_t>(volume.f_frsize);
}

std::optional<SpoolFile> Spool::file(std::int64_t size, std::int64_t ahead) {
    const std::scoped_lock lock(ledger_->mutex);
    if (free_) {
        const std::optional<std::int64_t> free = free_();
        // With 100 free, 30 promised, size 10 and ahead 20, 40 remain, so a reserve of 50 refuses
        // the file.
        if (free && *free - ledger_->promised - size - std::max<std::int64_t>(ahead, 0) < reserve_)
            return std::nullopt;
    }
    SpoolFile file(ledger_, unnamed(folder_), size);
    // Promised only once the file exists, so a throw from unnamed() leaves the account unchanged.
    ledger_->promised += size;
    return file;
}

std::optional<std::int64_t> Spool::free() {
    const std::scoped_lock lock(ledger_->mutex);
    const std::optional<std::int64_t> free = free_ ? free_() : std::nullopt;
    if (!free)
        return std::nullopt;
    return *free + ledger_->held;
}

std::int64_t Spool::held() {
    const std::scoped_lock lock(ledger_->mutex);
    return ledger_->held;
}

} // namespace velmora
