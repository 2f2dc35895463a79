#pragma once

#include "engine/base/bytes.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// The programs under test, from the build tree.
struct Programs {
    static constexpr char update[] = VELMORA_UPDATE;
    static constexpr char publish[] = VELMORA_PUBLISH;
    static constexpr char codesign[] = VELMORA_CODESIGN;
};

// Writes a game bundle (the folder holding Contents/) of a few MiB in several files, with
// Contents/Resources/stage.pak spanning three 8 MiB chunks. Builds differ by build: from one
// build to the next the last chunk of stage.pak (which grows by a byte, so that a delta against
// the build before is a few bytes), one small file and the executable change, so an update
// copies most chunks and downloads the rest.
void game(const std::filesystem::path& app, int build);

// Everything the tools need for one test: a temporary folder with the data folder "data", the
// channel folder "channel" served by nginx, and the publisher's key pair.
class Stage {
  public:
    // extra: more nginx locations (see Nginx). Every stage also serves the channel at /slow/,
    // limited to 16 MiB/s, so an install of a few MiB is under way long enough to be killed
    // anywhere in it.
    explicit Stage(std::string extra = {});

    TempDir temp;
    Signer signer;
    // More options of velmora-publish build: {"--compress", "--level", "3"} puts frames and
    // deltas against the build before in the channel.
    std::vector<std::string> publishing;
    const std::filesystem::path root;      // the data folder
    const std::filesystem::path channel;   // what nginx serves at /macos/ and /slow/
    const std::filesystem::path key;       // the private key, PEM
    const std::filesystem::path publicKey; // base64 line, as velmora-update --key reads it

    [[nodiscard]] Nginx& server() { return *nginx_; }

    // A fresh folder holding build's game (see game()).
    [[nodiscard]] std::filesystem::path app(int build);
    // Publishes the bundle app as build into channel with velmora-publish build and the
    // options of publishing; returns the signed manifest it published (current.vlm).
    Bytes publish(const std::filesystem::path& app, int build);
    // publish(app(build), build).
    Bytes publish(int build) { return publish(app(build), build); }

    // Runs velmora-update on root against url (the throttled /slow/ channel when empty) with the
    // real verifier, a 5 s timeout, and the extra arguments.
    Ran update(const std::vector<std::string>& extra = {}, const Watch& watch = {},
               std::string url = {});
    // velmora-update --offline.
    Ran offline();

    // The record "active", or nothing when there is none.
    [[nodiscard]] std::optional<Bytes> record() const;
    // The slot letter followed by manifest: what "active" holds after a switch to that slot.
    [[nodiscard]] static Bytes recordOf(char letter, const Bytes& manifest);

    // Entries of the data folder that the store does not make: anything in root but .lock, active,
    // A and B; in a slot anything but staging.vlm and Velmora.app; anywhere, a leftover temporary
    // file of an atomic write (".NAME.NUMBER.tmp").
    [[nodiscard]] std::vector<std::string> strays() const;

    // A copy of the data folder as it is now, and putting it back.
    void save();
    void restore();

  private:
    std::unique_ptr<Nginx> nginx_;
    int games_ = 0;
};

// Every entry below folder (links not followed) with what it is: "file:" and the content,
// "link:" and the target, or "folder"; a file instead of a folder is the one entry "". Two
// snapshots are equal when nothing was written there.
[[nodiscard]] std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

// Whether the program's exit status is status; prints its standard error when not.
[[nodiscard]] ::testing::AssertionResult exited(const Ran& ran, int status);

} // namespace velmora::test
