#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

// The folders and files of the data folder as the store sees them: never through a link.
namespace velmora {

// Whether the item itself is a regular file; a symbolic link is not followed and gives false,
// and so does every error.
[[nodiscard]] bool isRegular(const std::filesystem::path& path) noexcept;

// Makes the folder and any missing parents, each new one with permissions 0700. Throws
// std::system_error (errno, with the path) when it cannot, and Failure::verification when anything
// but a real folder stands at path afterwards (a symbolic link to a folder included).
void makeFolder(const std::filesystem::path& path);

// Every entry below folder, depth first: its path, its path relative to folder
// ("Contents/Info.plist", whether or not folder ends in "/") and its type, a link's own (a link is
// listed, never followed). visit returns whether to enter a folder it is given. Throws
// std::filesystem::filesystem_error, and what visit throws.
void walk(const std::filesystem::path& folder,
          const std::function<bool(const std::filesystem::path& path, std::string_view relative,
                                   std::filesystem::file_type type)>& visit);

} // namespace velmora
