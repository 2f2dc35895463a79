#pragma once

#include "engine/base/descriptor.h"
#include "engine/format/crypto.h"
#include "engine/format/manifest.h"
#include "engine/format/record.h"
#include "engine/store/data_folder.h"
#include "engine/update/fetch.h"
#include "engine/update/phase.h"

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

class EarlyProofs;

// The one object of the update engine. While it lives it owns the data folder: it holds an
// exclusive flock on root/.lock and is the only writer inside root. On a read-only volume it
// holds the same lock through the file opened for reading (or, with no lock file there, on root
// itself) and writes nothing: what is installed can be proved, and an update fails at its first
// write. The folder's layout is DataFolder's (data_folder.h).
//
// Always held by std::shared_ptr (see create): a run keeps its Updater alive until it ends.
class Updater : public std::enable_shared_from_this<Updater> {
  public:
    // The free bytes of the volume that holds root, or nothing when the volume does not say. May
    // throw the query's error. Called on the run's thread before each chunk that is not in place.
    using Space = std::function<std::optional<std::int64_t>(const std::filesystem::path& root)>;
    // Receives the end of a run on the run's thread: the bundle to open, or the error.
    using Done = std::function<void(std::filesystem::path bundle, std::exception_ptr error)>;

    // The installation that "active" names.
    struct Installed {
        Record record;     // as "active" holds it
        Manifest manifest; // record.data, parsed with the key
    };

    // Everything an Updater works with besides its data folder and key; each part left empty
    // takes its default.
    struct Options {
        Fetch fetch; // the channel's files; default: download() from channel()
        // The same from each host of the channel, in order of preference, when it has several:
        // the manifest comes from the first that gives one this launcher accepts, each object
        // from a host that has not failed one in the run (internal/hosts.h). Empty: fetch is the
        // one host; given, fetch is not used.
        std::vector<Fetch> hosts;
        std::filesystem::path verifier; // default: defaultVerifier()
        Space space;                    // default: available()
        // Called synchronously on the run's thread with every report, so it must return
        // quickly; default: none.
        Progress progress;
        Window window; // for the chunks of an update; default: none, each fetched in its turn
    };

    // Checks the key (CryptoError for anything but a valid 32-byte Ed25519 key, before anything
    // is made on disk), makes root with makeFolder(), opens root/.lock for reading and writing,
    // making it when missing, and takes flock(LOCK_EX | LOCK_NB) on it (Failure::busy when held).
    // Where root is on a read-only volume (EROFS) the lock file is opened for reading instead,
    // and when it is missing there the lock is taken on root itself. Every opening is O_NOFOLLOW;
    // any other failure to open is Failure::verification. The lock's descriptor is closed again
    // when any step after its opening fails.
    [[nodiscard]] static std::shared_ptr<Updater>
    create(std::filesystem::path root, std::span<const std::byte> key, Options options = {});

    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;
    ~Updater(); // closes the lock's descriptor, which releases the lock

    // Starts offline() (offline true) or update() on a new background thread and returns at
    // once; done receives the result on that thread. At most one run at a time.
    void run(bool offline, std::stop_token stop, Done done);

    // The active installation's bundle, after validating it under Phase::checking. Throws
    // Failure::offline when nothing is installed, and whatever current() or validate() throw.
    [[nodiscard]] std::filesystem::path offline(std::stop_token stop = {});

    // The online road: fetches the published manifest (from the first host that gives one it
    // accepts) and installs or repairs it into the other slot when it is not the intact active
    // one, then switches "active". Returns the bundle.
    [[nodiscard]] std::filesystem::path update(std::stop_token stop = {});

    // The record "active" (DataFolder::active()) and its manifest: nothing when there is no
    // entry; Failure::verification when it is not a regular file, is empty or has no slot letter;
    // the read error; or what Manifest::parse throws.
    [[nodiscard]] std::optional<Installed> current() const;

    // validate() with this Updater's progress and verifier.
    void validate(const std::filesystem::path& bundle, const Manifest& manifest, Phase phase,
                  std::stop_token stop, EarlyProofs* proving = nullptr) const;

  private:
    // The constructor is public only for std::make_shared; needing a Passkey, which only
    // create() can make, it still lets no one else build an Updater that holds no lock.
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    Updater(Passkey, DataFolder data, PublicKey key, Options options, Descriptor lock);

  private:
    // The stages of update(), in their order; assembling the slot is assemble()
    // (internal/assembly.h). The bundle of the installation when the published bytes are the
    // installed ones and it is intact; nothing when the build must be assembled. Throws
    // Failure::verification for a published build not newer than the installed one with other
    // bytes.
    [[nodiscard]] std::optional<std::filesystem::path>
    unchanged(std::span<const std::byte> published, const Manifest& manifest,
              const std::optional<Installed>& installed, const std::stop_token& stop);
    // Replaces "active" with the record of letter and published.
    void activate(const std::string& letter, std::span<const std::byte> published) const;

    DataFolder data_;
    PublicKey key_;
    Options options_; // every part but the window set; hosts holds fetch when it was empty
    Descriptor lock_;
};

} // namespace velmora
