#pragma once

#include "engine/base/descriptor.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

// Files for the tests: a temporary folder, and files written, read, opened and described.
namespace velmora::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& p) const {
        return path_ / p;
    }

  private:
    std::filesystem::path path_;
};

// Writes content to path, making parent folders; sets permissions 0755 or 0644.
void write(const std::filesystem::path& path, std::string_view content, bool executable = false);

// The whole file at path as text; empty when it cannot be read.
[[nodiscard]] std::string slurp(const std::filesystem::path& path);

// The permission bits of path (07777 of its mode; a link's own). std::system_error when it is not
// there.
[[nodiscard]] mode_t mode(const std::filesystem::path& path);

// Every entry below folder by path, with its kind and permissions, size and modification time
// (links not followed): equal answers mean that nothing in the folder was written, made or
// removed.
[[nodiscard]] std::map<std::string, std::string> metadata(const std::filesystem::path& folder);

// content of exactly size bytes, a repeatable pattern that differs between seeds.
[[nodiscard]] std::string pattern(std::int64_t size, unsigned seed = 0);

// path opened for reading; for writing, made with permissions 0644 when missing. Empty when it
// cannot be opened.
[[nodiscard]] Descriptor openRead(const std::filesystem::path& path);
[[nodiscard]] Descriptor openWrite(const std::filesystem::path& path);

} // namespace velmora::test
