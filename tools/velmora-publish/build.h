#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace velmora::publish {

class PrivateKey;

// The header fields of a build, as the publisher chooses them.
struct Release {
    std::int64_t build = 0;
    std::int64_t protocolVersion = 1;
    std::int64_t minimumLauncher = 1;
    // Publish even when build does not grow over the channel's current build. Every launcher
    // that installed a build at least as high then refuses this one until a higher one comes.
    bool reset = false;
    // The zstd level of the chunks' frames (objects/<digest>.zst beside each plain object, where
    // a frame saves at least minimumSaving) and of their deltas; 0: neither.
    int compress = 0;
    // With frames, how many of the builds kept in the channel's builds/ folder below this one,
    // highest first, each chunk that one lacks gets a delta against (deltas.h); 0: none.
    int deltas = 1;
};

// A frame is kept only when it is at least this much smaller than its chunk, in percent: below
// that the launcher's decompression would cost more than the bytes saved.
inline constexpr int minimumSaving = 3;

// What a publication did; bytes over all files, chunks counted once per place in a file.
struct Summary {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t fresh = 0;      // chunks written to objects/
    std::int64_t reused = 0;     // chunks whose object already held exactly their bytes
    std::int64_t frames = 0;     // chunks with a frame
    std::int64_t frameBytes = 0; // the frames' bytes
    std::int64_t chunkBytes = 0; // those chunks' own bytes
    std::int64_t deltas = 0;     // deltas listed
    std::int64_t deltaBytes = 0; // their bytes
};

// Called after each chunk: bytes done and total over the whole build, and the last path
// component of the file being read.
using Progress =
    std::function<void(std::int64_t done, std::int64_t total, std::string_view filename)>;

// Publishes the bundle folder app (the folder holding "Contents") into the channel folder:
// every chunk of every regular file goes to channel/objects/<digest>, then the signed manifest goes
// to channel/builds/<build>.vlm (for prune; launchers never read it) and replaces
// channel/current.vlm as a whole, last, so a reader of the channel never sees a manifest whose
// objects are missing.
//
// The channel's current.vlm, when there is one, must be signed with key, and build must be
// higher than its build, or equal with a manifest that comes out byte for byte the same (a
// repair: missing or damaged objects are written again); release.reset lifts this, and does not
// read current.vlm at all. A refusal says
// the current build and what to pass.
//
// Everything the bundle could break (a symbolic link or special file, a path or size the manifest
// rules refuse, a missing launcher or information file, too many files) is found before any object
// is written, and refused with std::runtime_error and a one-line message, and so is a bundle that
// the launcher's code-signature verifier refuses (the same check that velmora-codesign runs); so
// are a channel folder inside the bundle and a file that changes while it is read. The manifest is
// parsed with key's public half before it goes into place. Platform errors pass as
// std::system_error or std::filesystem::filesystem_error. At most one chunk of file content is held
// in memory at a time.
[[nodiscard]] Summary build(const PrivateKey& key, const Release& release,
                            const std::filesystem::path& app, const std::filesystem::path& channel,
                            const Progress& progress = {});

} // namespace velmora::publish
