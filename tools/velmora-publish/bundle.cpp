#include "bundle.h"

#include "build.h"
#include "store.h"

#include <sys/stat.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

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

bool utf8(std::string_view text) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(data, i, length, c); // negative for an ill-formed sequence, surrogates included
        if (c < 0)
            return false;
    }
    return true;
}

} // namespace

std::vector<Manifest::File> scan(const fs::path& app) {
    struct stat top {};
    if (::stat(app.c_str(), &top) != 0)
        fail(app);
    if (!S_ISDIR(top.st_mode))
        refuse(app.string() + " is not a folder");

    std::vector<Manifest::File> files;
    // The iterator does not follow links to folders; every entry is examined without following.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(app)) {
        const std::string path = entry.path().lexically_relative(app).generic_string();
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0)
            fail(entry.path());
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

void check(const std::vector<Manifest::File>& files, const Release& release) {
    if (release.build < 1)
        refuse("the build number must be 1 or more, not " + std::to_string(release.build));
    if (release.protocolVersion < 1)
        refuse("the protocol must be 1 or more, not " + std::to_string(release.protocolVersion));
    if (files.empty())
        refuse("the bundle holds no files");
    if (files.size() > Manifest::maximumFiles)
        refuse("the bundle holds " + std::to_string(files.size()) + " files; at most " +
               std::to_string(Manifest::maximumFiles) + " can be published");

    std::unordered_map<std::string, const std::string*> seen; // lowercased path -> path
    seen.reserve(files.size());
    std::int64_t total = 0;
    bool launcher = false;
    for (const Manifest::File& file : files) {
        const std::string_view path = file.path;
        if (!utf8(path))
            refuse(file.path + " is not a UTF-8 name");
        if (!path.starts_with("Contents/"))
            refuse(file.path + " lies outside Contents/");
        if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
            refuse(file.path + " holds a backslash, colon or NUL in its name");
        if (!Manifest::components(path))
            refuse(file.path + " has an empty, \".\" or \"..\" component");
        const auto [at, fresh] = seen.emplace(Manifest::lowercase(file.path), &file.path);
        if (!fresh)
            refuse(file.path + " and " + *at->second + " differ only in letter case");
        if (file.size > Manifest::sizeCeiling)
            refuse(file.path + " has " + std::to_string(file.size) + " bytes; at most " +
                   std::to_string(Manifest::sizeCeiling) + " can be published");
        total += file.size; // at most 19,999 times 9e9: no overflow
        if (path == "Contents/MacOS/Velmora") {
            if (!file.executable)
                refuse("Contents/MacOS/Velmora, the game's executable, lacks the owner's "
                       "execute permission");
            launcher = true;
        }
    }
    if (!launcher)
        refuse("the bundle has no Contents/MacOS/Velmora, the game's executable");
    if (!seen.contains("contents/info.plist"))
        refuse("the bundle has no Contents/Info.plist");
    if (total >= Manifest::sizeCeiling)
        refuse("the bundle holds " + std::to_string(total) + " bytes; less than " +
               std::to_string(Manifest::sizeCeiling) + " can be published");
}

} // namespace velmora::publish
