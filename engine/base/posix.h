#pragma once

#include "engine/base/bytes.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

// Plain POSIX file I/O with the engine's error rules: a failed call throws std::system_error with
// its errno and the path; the path travels apart from the reason, as the error is a
// std::filesystem::filesystem_error (a std::system_error) whose path1() is that path.
namespace velmora {

// Replaces the file at target as a whole: the bytes go to the temporary file ".NAME.tmp" beside
// it, which is flushed, renamed over target, and the folder flushed, so that after a power cut
// target holds either its old or its new content, never a torn one. A temporary file left by a
// writer that was killed is removed first. One writer per target at a time (the data folder's
// lock, the publisher's own channel folder). Throws std::system_error on failure and leaves no
// temporary file behind.
void replaceFile(const std::filesystem::path& target, std::span<const std::byte> data);
// The same for the file name in the folder open as folder (for reading; a name with no folder in
// it), through that descriptor alone; target is the file's path, which the errors name.
void replaceFile(int folder, const std::string& name, std::span<const std::byte> data,
                 const std::filesystem::path& target);

// Flushes a folder's entries (the names created, renamed or removed in it) to the disk; throws
// std::system_error when it cannot.
void flushFolder(const std::filesystem::path& folder);

// The free bytes of the volume that holds path, for an unprivileged writer (statvfs's f_bavail
// blocks). Throws std::system_error when the volume cannot be asked.
[[nodiscard]] std::optional<std::int64_t> available(const std::filesystem::path& path);

// What lstat() says of path itself (a final link is not followed); nothing when no entry is
// there. Throws std::system_error for any other failure.
[[nodiscard]] std::optional<struct stat> entryAt(const std::filesystem::path& path);

// Throws std::system_error for the current errno, naming path: a std::filesystem::filesystem_error
// of std::generic_category() whose path1() is path and whose what() reads "PATH: REASON", as a
// std::system_error raised with the path's text would.
[[noreturn]] void throwErrno(const std::filesystem::path& path);
// The same for the errno value error, which a call gave back rather than set (posix_spawn) or
// which stands for what the call saw (EIO for a file that ended early).
[[noreturn]] void throwErrno(int error, const std::filesystem::path& path);

// Reads from fd until data is full or the file ends, retrying interrupted reads: the count read,
// fewer than data.size() only at end of file, or -1 with errno on an error.
[[nodiscard]] std::int64_t readFull(int fd, std::span<std::byte> data) noexcept;

// Reads into data from fd at offset, retrying interrupted reads: the count read (0 at the end of
// the file), or -1 with errno on an error.
[[nodiscard]] std::int64_t readAt(int fd, std::span<std::byte> data, std::int64_t offset) noexcept;

// Writes all of data to fd at offset, retrying short and interrupted writes; throws
// std::system_error with path on an error.
void writeAllAt(int fd, std::span<const std::byte> data, std::int64_t offset,
                const std::filesystem::path& path);

// Writes all of data to fd, retrying short and interrupted writes; throws std::system_error with
// path on an error.
void writeAll(int fd, std::span<const std::byte> data, const std::filesystem::path& path);

// The whole content of a file, never through a final symbolic link; throws std::system_error
// when it cannot be read.
[[nodiscard]] Bytes load(const std::filesystem::path& path);

} // namespace velmora
