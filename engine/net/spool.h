#pragma once

#include "engine/base/descriptor.h"
#include "engine/store/folder.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

// The spool of one update: unnamed files on the volume of the slot being assembled, for bodies
// that arrive ahead of their turn beyond what the window may hold in memory, and the account of
// what they take of that volume.
namespace velmora {

// What the spool's files hold on the volume, shared by the spool and its files.
struct SpoolLedger {
    std::mutex mutex; // held while a file grows or goes, and while the volume is asked
    // Bytes of the volume that the files open now take: each file's length up to whole blocks,
    // as the volume counts them, so that adding them back to its free bytes gives what it will
    // have once they go.
    std::int64_t held = 0;
    std::int64_t promised = 0;    // bytes the files open now are still to receive
    std::filesystem::path folder; // where the files are; set once, before any file is made
    std::int64_t block = 4096;    // the volume's block, in bytes; set with folder

    // The bytes of the volume that a file of length bytes takes.
    [[nodiscard]] std::int64_t taken(std::int64_t length) const noexcept {
        return (length + block - 1) / block * block;
    }
};

// One spooled body's file, open for reading and writing and without a name, so nothing is left
// behind whatever ends the process. Counted by its spool while it is open. Move-only; one thread
// at a time.
class SpoolFile {
  public:
    SpoolFile() noexcept = default; // no file: the body stays in memory
    SpoolFile(SpoolFile&& other) noexcept;
    SpoolFile& operator=(SpoolFile&& other) noexcept;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile() { reset(); }

    [[nodiscard]] explicit operator bool() const noexcept { return static_cast<bool>(file_); }
    [[nodiscard]] int get() const noexcept { return file_.get(); }
    [[nodiscard]] const Descriptor& descriptor() const noexcept { return file_; }

    // Appends data (std::system_error when the write fails, ENOSPC included).
    void write(std::span<const std::byte> data);
    // Closes the file; its bytes are no longer counted.
    void reset() noexcept;
    // Empties the file for a body received anew from the start, as it was when made (its bytes
    // no longer counted, its size promised again). std::system_error when that fails.
    void clear();

    // The folder of the spool the file is in, whose volume it takes; empty without a file.
    [[nodiscard]] std::filesystem::path folder() const;

  private:
    friend class Spool;
    SpoolFile(std::shared_ptr<SpoolLedger> ledger, Descriptor file, std::int64_t size) noexcept;

    std::shared_ptr<SpoolLedger> ledger_;
    Descriptor file_;
    std::int64_t written_ = 0; // bytes
    std::int64_t size_ = 0;    // bytes the body is to have
};

// The spool of one run. Any thread.
class Spool {
  public:
    // The free bytes of the folder's volume, or nothing when the volume does not say; may throw
    // the query's error.
    using Free = std::function<std::optional<std::int64_t>()>;

    // Files go into folder, made through its descriptor; it must be on the volume of what the
    // bodies are for. reserve: bytes of the volume the spool leaves free for the writes of the run
    // (see file()).
    Spool(Folder folder, Free free, std::int64_t reserve);

    // A file for a body of size bytes whose turn comes after ahead more bytes of the build are
    // put in place; nothing when the volume, once the files open now have received their bodies,
    // this one its own and the run has written those ahead bytes, would leave less than reserve
    // bytes free (the body then waits in the window instead). Without a figure of the volume,
    // always a file. Throws std::system_error when the file cannot be made, and what free throws.
    [[nodiscard]] std::optional<SpoolFile> file(std::int64_t size, std::int64_t ahead);

    // The free bytes of the volume as a run that spools nothing would see them: what free gives
    // with the bytes the spool's files hold added back, both read while no file grows or goes.
    // Nothing when free gives nothing; throws what free throws.
    [[nodiscard]] std::optional<std::int64_t> free();

    // Bytes of the volume the spool's files take now (their lengths, up to whole blocks).
    [[nodiscard]] std::int64_t held();

    // The folder the files go into, as given.
    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return ledger_->folder; }

  private:
    Folder folder_;
    Free free_;
    std::int64_t reserve_;
    std::shared_ptr<SpoolLedger> ledger_ = std::make_shared<SpoolLedger>();
};

} // namespace velmora
