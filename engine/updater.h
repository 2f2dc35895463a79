#pragma once

#include "engine/body.h"
#include "engine/bytes.h"
#include "engine/crypto.h"
#include "engine/descriptor.h"
#include "engine/held.h"
#include "engine/manifest.h"
#include "engine/phase.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class Proving;
class Spool;

// The one object of the update engine. While it lives it owns the data folder: it holds an
// exclusive flock on root/.lock and is the only writer inside root.
//
// Data folder:
//   .lock          empty, 0600; carries the lock
//   active         the slot letter 'A' or 'B', then the signed manifest of that installation
//   A/, B/         the slots, 0700; each holds staging.vlm and Velmora.app/
//
// Always held by std::shared_ptr (see create): a run keeps its Updater alive until it ends.
class Updater : public std::enable_shared_from_this<Updater> {
  public:
    // Gets one file of the update channel by its name relative to the channel ("current.vlm",
    // "objects/<digest>"), with the digest of its bytes (a fetch that returns the bytes alone
    // has them hashed). May throw anything; must throw Cancelled when stop is requested. Called
    // on the run's thread, one call at a time.
    using Fetch = std::function<Body(std::string_view name, std::stop_token stop)>;
    // The free bytes of the volume that holds root, or nothing when the volume does not say. May
    // throw the query's error. Called on the run's thread before each chunk that is not in place.
    using Space = std::function<std::optional<std::int64_t>(const std::filesystem::path& root)>;
    // An object a run will fetch: its name, the length its body must have, and where its turn
    // comes: the bytes of the build that the run puts in place, from the first object it
    // announces to the window on, before this one.
    struct Wanted {
        std::string name; // "objects/<digest>"
        std::int64_t size = 0;
        std::int64_t at = 0;
    };
    // What a window opened for one run gives it.
    struct Opened {
        // The body of each object announced, one call at a time, in the order announced; and of
        // any other name, fetched on its own. As Fetch.
        Fetch fetch;
        // Once the run has stopped or failed: the bodies that arrived whole and were not taken,
        // each with its place in the list of objects announced, for the run to put in place
        // before it ends. Empty: none are kept.
        std::function<std::vector<std::pair<std::size_t, Held>>()> untaken;
    };
    // Opens a window of transfers for one run. Given the objects the run will fetch, in the order
    // it will ask for them, and the run's spool (on the volume of the slot being assembled), it
    // returns what the run then fetches exactly those names through. The run drops it when it
    // ends, in any way.
    using Window = std::function<Opened(std::vector<Wanted> objects, std::shared_ptr<Spool> spool,
                                        std::stop_token stop)>;
    // Receives the end of a run on the run's thread: the bundle to open, or the error.
    using Done = std::function<void(std::filesystem::path bundle, std::exception_ptr error)>;

    static constexpr char lockName[] = ".lock";
    static constexpr char recordName[] = "active";
    static constexpr char stagingName[] = "staging.vlm";
    static constexpr char bundleName[] = "Velmora.app";

    // The installation that "active" names.
    struct Installed {
        std::string slot; // "A" or "B"
        Bytes data;       // the signed manifest bytes, without the slot letter
        Manifest manifest;
    };

    // Checks the key (CryptoError for anything but a valid 32-byte Ed25519 key, before anything
    // is made on disk), makes root with makeFolder(), opens root/.lock (O_NOFOLLOW; any failure is
    // Failure::verification) and takes flock(LOCK_EX | LOCK_NB) on it (Failure::busy when held).
    // fetch defaults to download() from the launcher's channel; verifier to defaultVerifier();
    // space to available().
    // The lock's descriptor is closed again when any step after its opening fails.
    [[nodiscard]] static std::shared_ptr<Updater>
    create(std::filesystem::path root, std::span<const std::byte> key, Fetch fetch = {},
           std::filesystem::path verifier = {}, Space space = {});

    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;
    ~Updater(); // closes the lock's descriptor, which releases the lock

    // The progress handler. Set it before the first run; the engine reads it afresh at each
    // report and calls it synchronously on the run's thread, so it must return quickly.
    Progress progress = [](Phase, std::int64_t, std::int64_t, std::string_view) {};

    // The window for the chunks of an update; empty: each is fetched by fetch() when its turn
    // comes. Set it before the first run; update() reads it when it is about to fetch chunks.
    Window window;
    // With a window: whether a chunk whose turn comes before the window opens (once every chunk's
    // source is proved) is fetched by fetch() meanwhile. Clear it when the window keeps to a
    // limit that fetch() does not: such a chunk then waits for the window.
    bool fetchBeforeWindow = true;

    // Starts offline() (offline true) or update() on a new background thread and returns at
    // once; done receives the result on that thread. At most one run at a time.
    void run(bool offline, std::stop_token stop, Done done);

    // The active installation's bundle, after validating it under Phase::checking. Throws
    // Failure::offline when nothing is installed, and whatever current() or validate() throw.
    [[nodiscard]] std::filesystem::path offline(std::stop_token stop = {});

    // The online road: fetches the published manifest and installs or repairs it into the other
    // slot when it is not the intact active one, then switches "active". Returns the bundle.
    [[nodiscard]] std::filesystem::path update(std::stop_token stop = {});

    // The record "active": nothing when there is no entry; Failure::verification when it is not a
    // regular file, is empty or has no slot letter; the read error; or what Manifest::parse throws.
    [[nodiscard]] std::optional<Installed> current() const;

    // validate() with this Updater's progress and verifier.
    void validate(const std::filesystem::path& bundle, const Manifest& manifest, Phase phase,
                  std::stop_token stop, Proving* proving = nullptr) const;

    // The fetch it was made with, for a window of transfers laid over it.
    [[nodiscard]] const Fetch& fetch() const noexcept { return fetch_; }

  private:
    // The constructor is public only for std::make_shared; needing a Passkey, which only
    // create() can make, it still lets no one else build an Updater that holds no lock.
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    Updater(Passkey, std::filesystem::path root, PublicKey key, Fetch fetch,
            std::filesystem::path verifier, Space space, Descriptor lock);

  private:
    // Reports through the handler in place at this moment.
    void report(Phase phase, std::int64_t done, std::int64_t total,
                std::string_view filename) const;

    std::filesystem::path root_;
    PublicKey key_;
    Fetch fetch_;
    // The stages of update(), in their order; assembling the slot is assemble() (assembly.h).
    // The bundle of the installation when the published bytes are the installed ones and it is
    // intact; nothing when the build must be assembled. Throws Failure::verification for a
    // published build not newer than the installed one with other bytes.
    [[nodiscard]] std::optional<std::filesystem::path>
    unchanged(std::span<const std::byte> published, const Manifest& manifest,
              const std::optional<Installed>& installed, const std::stop_token& stop);
    // Replaces "active" with the record of slot and published.
    void activate(const std::string& slot, std::span<const std::byte> published) const;

    std::filesystem::path verifier_;
    Space space_;
    Descriptor lock_;
};

} // namespace velmora
