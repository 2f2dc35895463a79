#pragma once

#include "tests/support/files.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::test {

// A volume of its own, mounted for as long as the object lives, for a test that needs a file
// system other than the temporary folder's: a small tmpfs that fills up for real, a
// loop-mounted XFS with reflinks, or a read-only view of a folder. The mount and any image go on
// every way out. Only root may mount: when the volume cannot be had, mounted() is false and
// reason() says why, for the test to skip.
class Volume {
  public:
    enum Kind {
        tmpfs, // of size ("256k", "40m")
        xfs,   // with reflinks, on a sparse image of size; mkfs.xfs refuses less than 300 MiB
    };
    Volume(Kind kind, std::string_view size);
    // A read-only bind mount of folder, which must exist: path() shows folder's entries as they
    // are now and as they change through folder, which stays writable, while every write through
    // path() is refused with EROFS.
    explicit Volume(const std::filesystem::path& folder);
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    [[nodiscard]] bool mounted() const noexcept { return mounted_; }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return mount_; }

    // Writes a file until the volume is full.
    void fill() const;

  private:
    TempDir dir_;
    std::filesystem::path mount_ = dir_ / "mnt";
    bool mounted_ = false;
    std::string reason_;
};

} // namespace velmora::test
