#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace velmora {

// A file that is removed when its owner goes, on every way out, unless keep() was called: a
// temporary file until it is renamed into place, a new key file until it is written whole.
// Move-only; the destructor never throws (an error of the removal is ignored).
class TemporaryFile {
  public:
    explicit TemporaryFile(std::filesystem::path path) noexcept : path_(std::move(path)) {}
    // The file path in the folder open as folder, which must stay open as long as this.
    TemporaryFile(int folder, std::filesystem::path path) noexcept
        : folder_(folder), path_(std::move(path)) {}
    TemporaryFile(TemporaryFile&& other) noexcept
        : folder_(other.folder_), path_(std::move(other.path_)),
          armed_(std::exchange(other.armed_, false)) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (armed_)
            ::unlinkat(folder_, path_.c_str(), 0);
    }

    // The file stays.
    void keep() noexcept { armed_ = false; }

  private:
    int folder_ = AT_FDCWD;
    std::filesystem::path path_;
    bool armed_ = true;
};

} // namespace velmora
