#pragma once

#include "info_plist.h" // infoPlist, generated from tools/demo-game/Info.plist
#include "tests/support/fixtures.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// The game the tests install when the bundle is not what they test: the smallest bundle the real
// verifier accepts, and a verifier that accepts any.

// The game's executable, Contents/MacOS/Velmora: a shell script of 10 bytes that does nothing.
inline constexpr std::string_view gameProgram = "#!/bin/sh\n";

// The files of that game, Contents/Info.plist (infoPlist) and the executable (gameProgram), in
// this order, followed by more.
[[nodiscard]] std::vector<File> game(std::vector<File> more = {});

// Writes each of files below bundle (the folder holding Contents), as write() does.
void write(const std::filesystem::path& bundle, const std::vector<File>& files);

// A property list whose top-level dict holds entries, the XML of its keys and values.
[[nodiscard]] std::string plistDict(std::string_view entries);

// Writes a verifier into folder that accepts every bundle, for the tests that are not about the
// code signature; returns its path.
[[nodiscard]] std::filesystem::path acceptingVerifier(const std::filesystem::path& folder);

} // namespace velmora::test
