#pragma once

#include "manifest.h"

#include <filesystem>
#include <vector>

namespace velmora::publish {

struct Release;

// The regular files under the bundle folder app, as manifest entries without chunks: path relative
// to app ("/"-separated), size in bytes and the owner's execute bit, sorted bytewise by path.
// Folders only structure the list. Throws std::runtime_error for a symbolic link or a special file
// anywhere under app, or when app is not a folder; std::filesystem::filesystem_error when a folder
// cannot be read.
[[nodiscard]] std::vector<Manifest::File> scan(const std::filesystem::path& app);

// Refuses, with std::runtime_error and a one-line message naming the first offence, every file
// list and header that the manifest rules would refuse: a path that does not begin "Contents/",
// holds a backslash, colon, NUL, an empty, "." or ".." component or is not UTF-8; two paths equal
// under Unicode lowercasing; a file over Manifest::sizeCeiling bytes or a total of that or more;
// no executable Contents/MacOS/Velmora; no Contents/Info.plist in any letter case; no files or
// more than Manifest::maximumFiles; a build or protocol below 1. files is sorted, as scan gives it.
void check(const std::vector<Manifest::File>& files, const Release& release);

} // namespace velmora::publish
