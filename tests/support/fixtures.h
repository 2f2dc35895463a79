#pragma once

#include "engine/base/bytes.h"
#include "engine/errors/failure.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::publish {
class PrivateKey;
}

// Builds published for the tests: the publisher's key made on the spot, a build's files, the
// channel's objects and its signed manifest.
namespace velmora::test {

// An Ed25519 key pair made on the spot: the publisher's own key, shared by the copies of this.
class Signer {
  public:
    Signer();
    // The 32 raw public key bytes.
    [[nodiscard]] Bytes publicKey() const;
    // The public key as the launcher's key resource holds it: 44 base64 characters.
    [[nodiscard]] std::string publicText() const;
    // The 64-byte signature of message.
    [[nodiscard]] Bytes signature(std::span<const std::byte> message) const;
    // A signed manifest: base64 signature, line feed, body.
    [[nodiscard]] Bytes sign(std::string_view body) const;
    // The private key as PEM PKCS#8, written with permissions 0600 in place of what stood at pem.
    void save(const std::filesystem::path& pem) const;

  private:
    std::shared_ptr<const publish::PrivateKey> key_;
};

// One file of a published build.
struct File {
    std::string path; // inside Velmora.app
    std::string content;
    bool executable = false;
};

// An update channel's files in memory: what it serves by name ("current.vlm", "objects/" + digest).
using Objects = std::map<std::string, Bytes>;

// publish() with frames: each chunk that zstd at level makes at least minimum percent smaller also
// gets its frame on the channel ("objects/<digest>.zst"), listed in the manifest as the publisher
// lists it.
Bytes publishFramed(Objects& channel, const Signer& signer, std::int64_t build,
                    const std::vector<File>& files, int level = 3, int minimum = 3);

// The delta of chunk against reference (the bytes of the chunks it names, in their order), made
// at zstd's level 3 and put on channel under its name; returns the entry that a file's "deltas"
// lists for it as the file's chunk k.
nlohmann::json delta(Objects& channel, std::string_view chunk, std::size_t k,
                     const std::vector<std::string_view>& reference);

// Publishes files as build on channel, chunked and signed as the publisher does it: every chunk
// under "objects/", and the signed manifest as "current.vlm". Returns the signed manifest.
Bytes publish(Objects& channel, const Signer& signer, std::int64_t build,
              const std::vector<File>& files);

// The manifest entry of content at path, chunked and digested as the publisher does.
[[nodiscard]] nlohmann::json entry(std::string_view path, std::string_view content,
                                   bool executable = false);
// The entries of files, in their order.
[[nodiscard]] nlohmann::json entries(const std::vector<File>& files);

// A valid body: build, the launcher's product, protocol 1, minimumLauncher 1, and files (by
// default the entries of game(), the two files every bundle needs).
[[nodiscard]] nlohmann::json body(std::int64_t build = 1, nlohmann::json files = nullptr);

// The kind of the Failure that call throws, or nothing when it returns. Other errors pass on.
template <typename Call> std::optional<Failure::Kind> failureOf(Call call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}

} // namespace velmora::test
