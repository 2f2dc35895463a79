#pragma once

#include "tools/velmora-publish/build.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {
class PublicKey;
}

// Pushing a channel folder to an S3-compatible object store, from which a CDN or the launcher
// itself serves it.
namespace velmora::publish {

// Where a push goes: "s3://BUCKET/PREFIX" at an endpoint, path-style (ENDPOINT/BUCKET/PREFIX/NAME).
struct Store {
    std::string endpoint; // "https://HOST[:PORT]" (or "http://" for a store on this machine)
    std::string region;   // of the signature: AWS_REGION, AWS_DEFAULT_REGION, else "us-east-1"
    std::string bucket;
    std::string prefix;                      // "" or "PATH/": the channel's folder in the bucket
    std::optional<std::filesystem::path> ca; // PEM certificates trusted for an https endpoint

    // The store of target, "s3://BUCKET" or "s3://BUCKET/PREFIX", at endpoint (empty: the
    // region's AWS endpoint). Throws std::invalid_argument, completing a sentence whose subject
    // is the target, for one that names no bucket or whose prefix has other characters than
    // letters, digits and "._-/".
    [[nodiscard]] static Store at(std::string_view target, std::string endpoint);
};

// The store's keys: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN when
// set) from the environment, else the profile AWS_PROFILE (default "default") of the shared
// credentials file (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials). Never printed.
struct Credentials {
    std::string id;
    std::string secret;
    std::string token; // empty: none

    // Throws std::runtime_error saying where keys were looked for when none are found, and
    // std::system_error when the file cannot be read.
    [[nodiscard]] static Credentials found();
};

// What a push did.
struct Pushed {
    std::int64_t sent = 0;  // objects sent
    std::int64_t bytes = 0; // their bytes
    std::int64_t kept = 0;  // objects already in the store with their length, not sent again
};

// Pushes the channel folder channel to store in two passes: every object its current.vlm (signed
// with key) names, each chunk and each frame it lists, once, unless the store already holds one
// of that name and length (Content-Type application/octet-stream, Cache-Control immutable for a
// year); then current.vlm (Cache-Control no-cache: revalidated on every request). Until the last
// request players keep the manifest before, whose objects are still there, and a push that stops
// anywhere leaves the store so: the next one sends what is missing and then current.vlm. Requests
// are signed with libcurl's AWS signature (version 4). Throws what Manifest::parse() throws for
// current.vlm, std::system_error for a file that cannot be read (before current.vlm is sent),
// NetworkError when the store cannot be reached, and std::runtime_error naming the request and
// the store's answer for any refusal. progress gets the bytes of objects sent, of those to send.
[[nodiscard]] Pushed push(const std::filesystem::path& channel, const PublicKey& key,
                          const Store& store, const Credentials& credentials,
                          const Progress& progress = {});

} // namespace velmora::publish
