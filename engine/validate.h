#pragma once

#include "phase.h"

#include <filesystem>
#include <stop_token>

namespace velmora {

struct Manifest;

// The code-signature verifier used when none is given: "/usr/bin/codesign" on macOS. On Linux
// our velmora-codesign, the first of these that is a file, where EXE is the folder of the running
// program (/proc/self/exe):
//   1. EXE/velmora-codesign (the build tree puts every program in its bin folder)
//   2. EXE/../LIBEXECDIR/velmora/velmora-codesign (an installation under any prefix)
//   3. /usr/libexec/velmora/velmora-codesign
// No absolute path of the build machine is compiled in: an installed launcher must never run
// a verifier that someone else could place there.
// and the last when none is, so that starting it fails with the platform's error.
[[nodiscard]] std::filesystem::path defaultVerifier();

// Proves that bundle is exactly the application that manifest describes, in three stages:
// 1. inventory: every item below bundle, hidden ones included and links never followed, is a
//    folder or a regular file the manifest lists (paths compared under Unicode canonical
//    equivalence, case-sensitively), and every listed file is there;
// 2. content: size, execute permission (both ways) and every chunk's digest, with a
//    cancellation check before each chunk and a report (phase, done, total, filename) after;
// 3. the verifier, run directly as `verifier --verify --deep --strict BUNDLE`, exit status 0;
//    it starts with the calling thread's signal mask, a stop requested while it runs kills it,
//    and once it has ended a requested stop wins (Cancelled) over its answer.
// Throws Failure::verification for any mismatch, std::system_error or
// std::filesystem::filesystem_error for the file system or a verifier that cannot be started,
// and Cancelled. Changes nothing on disk. The chunks are hashed on a pool of hashThreads() threads
// a few ahead of their turn, each through a small buffer; the checks, the reports and the
// decision stay on the caller's thread, in manifest order, so the first failing chunk in manifest
// order decides and a stop is seen before the next chunk is taken.
void validate(const std::filesystem::path& bundle, const Manifest& manifest, Phase phase,
              const Progress& report, const std::filesystem::path& verifier, std::stop_token stop);

} // namespace velmora
