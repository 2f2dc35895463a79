#pragma once

#include "engine/manifest.h"
#include "engine/phase.h"
#include "engine/updater.h"
#include "engine/writer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace velmora {

class Proving;
class Spool;

// The slot that an update writes into.
struct Slot {
    std::string letter;            // "A" or "B"
    std::filesystem::path folder;  // root / letter
    std::filesystem::path bundle;  // folder / Velmora.app
    std::filesystem::path staging; // folder / staging.vlm
};

// Prepares the slot: the one not installed ("A" when nothing is). When its staging file does not
// hold exactly the published bytes, whatever stands at the slot's path is removed with everything
// in it, the slot folder is made and the published bytes are written to the staging file
// atomically; otherwise the slot stays as an earlier run of this same build left it (resume).
// Then the slot and bundle folders are made. Throws the file system's errors and those of
// makeFolder().
[[nodiscard]] Slot prepare(const std::filesystem::path& root,
                           const std::optional<Updater::Installed>& installed,
                           std::span<const std::byte> published);

// What one chunk of the build needs: nothing (already in place in the slot), a copy from the
// active slot, or a download. Proved by digest, on the hashing threads, ahead of its turn.
enum class Source { inPlace, active, fetched };

// How an assembly fetches through a window of transfers.
struct Opener {
    // Opens the window for the objects the assembly will still fetch, in the order it will ask
    // for them, and returns what it then fetches them through; empty: no window.
    std::function<Updater::Opened(std::vector<Updater::Wanted> objects)> open;
    // Whether a download whose turn comes before the window can open is made by fetch meanwhile;
    // when not, it waits for the window.
    bool fetchFirst = true;
    // The run's spool, where the window may keep bodies ahead of their turn: the free space the
    // assembly checks counts what it holds as free, as a run without a window would find it.
    std::shared_ptr<Spool> spool;
};

// Assembles every file of manifest into slot.bundle, in manifest order, each chunk found in
// place, copied from the installed slot at the same path and offset, or fetched ("objects/" and
// its name) and proved by length and digest before it is written. Reports (installing, done,
// total, filename) before each download and after each chunk. Every chunk's source is proved on a
// pool of threads, which go through the whole build as fast as they can while the chunks proved
// so far are put in place by the Writer; reports and the decisions they follow stay in manifest
// order. With open, once every source is known, the window is opened over the objects still to
// fetch and the downloads go through it (before that, a download is made by fetch, or waits for
// the proofs when open says so); without it, each is fetched by fetch when its turn comes. Returns
// the flushes of every file and of every folder it made, under way: they must be waited for before
// the slot may be named. Throws Failure::verification (an entry other than a regular file at a
// file's path, a chunk of the wrong length or digest), Failure::noSpace (fewer free bytes than the
// chunk plus spaceMargin, as a run that puts one chunk after another in place would see them:
// space's figure less what the writer has not written yet, plus what the spool holds), Cancelled,
// and the errors of fetch, open, space and the file system. When it stops or fails, the bodies
// the window received whole and that prove to be their chunks are put in place before it returns,
// so the next run of the same build finds them. Runs on the caller's thread. proving, when given
// (over slot.bundle and manifest), is told of each file finished.
[[nodiscard]] std::unique_ptr<Flushing>
assemble(const Slot& slot, const Manifest& manifest,
         const std::optional<Updater::Installed>& installed, const Updater::Fetch& fetch,
         const Updater::Space& space, const Progress& report, const std::filesystem::path& root,
         const std::stop_token& stop, const Opener& open = {}, Proving* proving = nullptr);

// Free bytes above a chunk that the volume must keep: 64 MiB.
inline constexpr std::int64_t spaceMargin = 67'108'864;

// The chunk bodies (bytes) that may wait to be written, the one being written included: one
// chunk. While it is written the transfer receives the next one, which is the overlap there is
// to have: the slower of the two sets the pace. Two chunks measured no faster within the noise,
// and held up to 54 MiB on 2 cores (three chunks alive, and the heap cut up between them) where
// the goal is 48 MiB.
inline constexpr std::int64_t writeBudget = 8'388'608;

} // namespace velmora
