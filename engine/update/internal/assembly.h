// Internal to engine/update: only the layer's own sources and tests include it.
#pragma once

#include "engine/format/manifest.h"
#include "engine/store/writer.h"
#include "engine/update/fetch.h"
#include "engine/update/internal/headroom.h"
#include "engine/update/internal/slot.h"
#include "engine/update/phase.h"
#include "engine/update/updater.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

// The assembly of a build into the free slot: every chunk put in place from the slot itself, the
// files the player already has, or the channel.
namespace velmora {

class EarlyProofs;

// What one assembly works with: the build and the slot it goes into, where chunks may come from,
// and how it tells of its work. Every reference must outlive the call of assemble().
struct Assembly {
    const Slot& slot;
    const Manifest& manifest;
    const std::optional<Updater::Installed>& installed; // the active installation, copied from
    const std::filesystem::path& root;                  // the data folder
    const Fetch& fetch;
    const Updater::Space& space;
    const Progress& report;
    const Window& window; // empty: every download made by fetch in its turn
    // Told of each file finished, when given (over slot.bundle and manifest).
    EarlyProofs* proving = nullptr;
    std::stop_token stop;
};

// Assembles every file of the manifest into slot.bundle, in manifest order, each chunk from its
// Origin (origins.h): found in place, copied from where the player has it, or fetched (its frame
// where the manifest lists one, "objects/<digest>.zst", else "objects/<digest>"), each distinct
// digest at most once, and proved by length and digest before it is written. Reports (installing,
// done, total, filename) before each download and after each chunk, in manifest order. Returns the
// flushes of every file and of every folder it made, under way: they must be waited for before
// the slot may be named. Throws Failure::verification (an entry other than a regular file at a
// file's path, a chunk of the wrong length or digest), NoSpace (nospace.h: fewer free bytes than
// the chunk plus spaceMargin, as a run that puts one chunk after another in place would see them,
// with root as its folder and as missing what the volume lacks for the rest of the build (every
// chunk from this one on not found in place) and the margin; or a write that found the volume
// full, with root and no figure), Cancelled, and the errors of fetch, the window, space and the
// file system. When it stops or fails, the bodies the window received whole and that prove to be
// their chunks are put in place before it returns, so the next run of the same build finds them.
// Once every file is in place, every entry of the slot that is no part of the build or its staging
// file is removed, and what the slot set aside of another build goes. Everything it writes, makes
// and removes is reached from slot.folder, never through a link: a link where the build has a file
// or a folder is Failure::verification, on every step. Runs on the caller's thread.
[[nodiscard]] std::unique_ptr<Flushes> assemble(const Assembly& assembly);

// The chunk bodies (bytes) that may wait to be written, the one being written included: one
// chunk. While it is written the transfer receives the next one, which is the overlap there is
// to have: the slower of the two sets the pace (two chunks were no faster, and held more memory:
// bench/README.md).
inline constexpr std::int64_t writeBudget = 8'388'608;

} // namespace velmora
