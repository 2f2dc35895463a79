/*
 * Decides whether a folder has the shape of a game bundle, stopping at the first reason to refuse
 * it. refusal() opens the bundle, then Contents, and hands that descriptor first to the property
 * list check and then to the executable check. Each look-up is relative to a folder already open,
 * so renaming the bundle midway does not switch the check to another one. An empty optional means
 * accepted, at every level.
 */
#include "tools/velmora-codesign/codesign.h"

#include "engine/base/descriptor.h"
#include "engine/base/posix.h"
#include "engine/format/names.h"
#include "tools/velmora-codesign/plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace velmora::codesign {

namespace {

// A real Info.plist is a few kilobytes; anything this large is not one.
constexpr std::size_t plistLimit = 4 * 1024 * 1024;

// Reads errno, so it must be called right after the failed call, before another one can overwrite
// it.
std::string because(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Opens name below folder without following a link; O_DIRECTORY also refuses a link to a folder,
// since O_NOFOLLOW makes a link fail with ELOOP before O_DIRECTORY is considered.
Descriptor openFolder(int folder, const char* name) {
    return Descriptor(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string> plistRefusal(int contents) {
    const Descriptor file(::openat(contents, "Info.plist", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return because("cannot open Contents/Info.plist");
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return because("cannot examine Contents/Info.plist");
    if (!S_ISREG(info.st_mode))
        return "Contents/Info.plist is not a regular file";
    // Refuses by the reported size first, before the read buffer is allocated.
    if (static_cast<std::uint64_t>(info.st_size) > plistLimit)
        return "Contents/Info.plist is too large";
    // One byte more than the limit, so a file that grew since fstat is caught.
    std::string xml(plistLimit + 1, '\0');
    const std::int64_t got = readFull(file.get(), std::as_writable_bytes(std::span(xml)));
    if (got < 0)
        return because("cannot read Contents/Info.plist");
    if (static_cast<std::size_t>(got) > plistLimit)
        return "Contents/Info.plist is too large";
    // Cuts off the unused zero bytes, so that the parser sees only what was read.
    xml.resize(static_cast<std::size_t>(got));
    return plist::refusal(xml);
}

std::optional<std::string> executableRefusal(int contents) {
    const Descriptor macos = openFolder(contents, "MacOS");
    if (!macos)
        return because("cannot open Contents/MacOS");
    const std::string name(gameName); // the executable's name, in Contents/MacOS
    const std::string path(executablePath);
    struct stat info {};
    if (::fstatat(macos.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return because("cannot examine " + path);
    if (!S_ISREG(info.st_mode))
        return path + " is not a regular file";
    // With flags 0 this tests the real user and group IDs, not the effective ones.
    if (::faccessat(macos.get(), name.c_str(), X_OK, 0) != 0)
        return path + " is not executable";
    // The first bytes have to be read, so a file the user may execute but not read is refused
    // here.
    const Descriptor file(::openat(macos.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return because("cannot open " + path);
    std::array<char, 4> magic{};
    const std::int64_t got = readFull(file.get(), std::as_writable_bytes(std::span(magic)));
    if (got < 0)
        return because("cannot read " + path);
    // Only the bytes read are compared: an empty file matches neither form, while a file holding
    // just "#!" passes as a script.
    const std::string_view start(magic.data(), static_cast<std::size_t>(got));
    // The literal is split because \x takes every hex digit after it, and the E of "ELF" is one.
    if (start != std::string_view("\x7f"
                                  "ELF",
                                  4) &&
        !start.starts_with("#!"))
        return path + " is neither an ELF program nor a script";
    return std::nullopt;
}

} // namespace

std::optional<std::string> refusal(const std::filesystem::path& bundle) {
    const Descriptor folder(
        ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // These two codes mean that something other than a real folder has this name; other failures,
    // such as a missing path, keep the system's own reason.
    if (!folder)
        return errno == ENOTDIR || errno == ELOOP ? std::string("the bundle is not a folder")
                                                  : because("cannot open the bundle");
    const Descriptor contents = openFolder(folder.get(), "Contents");
    if (!contents)
        return because("cannot open Contents");
    if (std::optional<std::string> reason = plistRefusal(contents.get()))
        return reason;
    return executableRefusal(contents.get());
}

} // namespace velmora::codesign
