#include "tools/velmora-publish/bundle.h"

#include "engine/base/posix.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace velmora::publish {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string& message) {
    throw std::runtime_error(message);
}

std::string kind(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

// The first control character in path: C0 (below U+0020), DEL, or C1 (U+0080 to U+009F, in
// UTF-8 the bytes C2 80 to C2 9F), as its code point; nothing when there is none. Such names
// cannot be typed, and they move a terminal's cursor when a tool prints them.
std::optional<unsigned> control(std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7f)
            return c;
        if (c == 0xc2 && i + 1 < path.size()) {
            const auto next = static_cast<unsigned char>(path[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return next;
        }
    }
    return std::nullopt;
}

} // namespace

std::vector<Manifest::File> scan(const fs::path& app) {
    struct stat top {};
    if (::stat(app.c_str(), &top) != 0)
        throwErrno(app);
    if (!S_ISDIR(top.st_mode))
        refuse(app.string() + " is not a folder");
    struct stat contents {};
    if (::lstat((app / "Contents").c_str(), &contents) != 0 || !S_ISDIR(contents.st_mode)) {
        struct stat plist {};
        fs::path given = app.lexically_normal();
        if (!given.has_filename())
            given = given.parent_path(); // "Velmora.app/Contents/" names Contents too
        if (::lstat((app / "Info.plist").c_str(), &plist) == 0)
            refuse(app.string() +
                   " looks like the bundle's Contents folder; pass the bundle that "
                   "holds it (" +
                   given.parent_path().string() + ")");
        refuse(app.string() + " has no Contents folder; pass the application bundle (Velmora.app), "
                              "the folder that holds Contents/");
    }

    std::vector<Manifest::File> files;
    // The iterator does not follow links to folders; every entry is examined without following.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(app)) {
        const std::string path = entry.path().lexically_relative(app).generic_string();
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0)
            throwErrno(entry.path());
        if (const std::optional<unsigned> c = control(path)) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", *c);
            refuse(std::string(path) + " holds the control character " + code +
                   "; rename it: names in a bundle may hold no control characters");
        }
        if (S_ISDIR(info.st_mode))
            continue;
        if (S_ISLNK(info.st_mode))
            refuse(path + " is a symbolic link; a bundle holds only folders and regular files");
        if (!S_ISREG(info.st_mode))
            refuse(path + " is " + kind(info.st_mode) +
                   "; a bundle holds only folders and regular files");
        Manifest::File file;
        file.path = path;
        file.size = info.st_size;
        file.executable = (info.st_mode & S_IXUSR) != 0;
        files.push_back(std::move(file));
    }
    // std::string compares as unsigned bytes, so this is the bytewise order.
    std::sort(files.begin(), files.end(),
              [](const Manifest::File& a, const Manifest::File& b) { return a.path < b.path; });
    return files;
}

} // namespace velmora::publish
