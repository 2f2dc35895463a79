#pragma once

#include "engine/base/guarded.h"
#include "engine/base/pool.h"
#include "engine/format/manifest.h"
#include "engine/update/phase.h"

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// The proof that an installed bundle is exactly the build its manifest describes: the verifier it
// ends with, the early proofs taken while a slot is assembled, and the validation itself.
namespace velmora {

// The code-signature verifier used when none is given: our velmora-codesign, the first of these
// that is a file, and the last when none is, so that starting it fails with the platform's
// error; EXE is the folder of the running program (/proc/self/exe):
//   1. EXE/velmora-codesign (the build tree puts every program in its bin folder)
//   2. EXE/../LIBEXECDIR/velmora/velmora-codesign (an installation under any prefix)
//   3. /usr/libexec/velmora/velmora-codesign
// No absolute path of the build machine is compiled in: an installed launcher must never run
// a verifier that someone else could place there.
[[nodiscard]] std::filesystem::path defaultVerifier();

// The content proofs of a bundle being assembled at the manifest's own paths, begun before its
// validation: once a file is finished (written, cut to size and its mode set), its chunks are
// read and hashed on a pool of threads (at least one) while the later files are assembled, a few
// chunks at a time. Nothing is reported or decided here: validate() takes the results in
// manifest order, after the assembly, instead of reading the files again. Going, it abandons
// the proofs not yet begun and waits for those under way (one chunk each).
class EarlyProofs {
  public:
    EarlyProofs(std::filesystem::path bundle, const Manifest& manifest, std::stop_token stop,
                std::size_t threads = 1);
    ~EarlyProofs();
    EarlyProofs(const EarlyProofs&) = delete;
    EarlyProofs& operator=(const EarlyProofs&) = delete;

    // The first files of the manifest are finished: their chunks may be read. Any thread.
    void finished(std::size_t files);

    // Whether the proofs were of the files at paths (validate()'s inventory, in manifest order).
    [[nodiscard]] bool of(const std::vector<std::string>& paths) const;
    // Whether chunk i of the bundle, in manifest order, holds its digest, waiting for it; nothing
    // when its file was never finished. Rethrows what its proof threw (Cancelled).
    [[nodiscard]] std::optional<bool> at(std::size_t i) { return proved_->at(i); }

  private:
    // The next chunk's proof, on the driving thread once its file is finished; nothing after the
    // last, or once this goes.
    [[nodiscard]] std::optional<Lookahead<bool>::Job> next();

    const std::filesystem::path bundle_;
    const Manifest& manifest_;
    const std::stop_token stop_;
    Mutex mutex_;
    std::condition_variable_any changed_;
    std::size_t finished_ VELMORA_GUARDED_BY(mutex_) = 0; // files
    bool closing_ VELMORA_GUARDED_BY(mutex_) = false;
    ChunkWalk walk_; // where next() stands: used by the driving thread alone
    Pool pool_;
    std::optional<BackgroundLookahead<bool>> proved_; // after pool_: goes first
};

// Proves that bundle is exactly the application that manifest describes (every reference of the
// Validation must outlive the call), in three stages:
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
// order decides and a stop is seen before the next chunk is taken. With proving (begun over this
// bundle and manifest) and files at the manifest's own paths, stage 2 takes its results instead
// of reading the chunks again: every chunk is still read and hashed once the file was finished.
struct Validation {
    const std::filesystem::path& bundle;
    const Manifest& manifest;
    Phase phase; // of the reports
    const Progress& report;
    const std::filesystem::path& verifier;
    std::stop_token stop;
    EarlyProofs* proving; // or nullptr
};
void validate(const Validation& validation);

} // namespace velmora
