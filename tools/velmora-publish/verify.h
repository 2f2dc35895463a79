#pragma once

#include "engine/format/manifest.h"
#include "engine/net/channel.h"
#include "tools/velmora-publish/build.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {
class PublicKey;
}

namespace velmora::publish {

// A published channel: a folder, or the https:// URL of one.
struct Source {
    std::string where; // the folder's path or the URL, as given
    // The URL's channel, as Channel::at() makes it (with or without its final "/", however its
    // path is spelled), with the PEM certificates trusted instead of the system's; none for a
    // folder.
    std::optional<Channel> channel;
};

// What a verified channel serves.
struct Served {
    Manifest manifest;
    std::int64_t chunks = 0;  // places of chunks over all files
    std::int64_t objects = 0; // distinct objects, each proved once
};

// Proves that the channel serves what every launcher accepts: current.vlm is signed with key and
// keeps every rule a launcher applies (see open()), and every object it names is there with the
// right size and digest, each frame yields its chunk, and each delta is there with its length
// and, where the channel still serves every chunk of its reference, yields its chunk against
// them. Refuses with std::runtime_error naming the first fault (the object and what is wrong with
// it); std::system_error when a folder's file cannot be read, NetworkError when the server cannot
// be reached. progress gets bytes of objects proved, of all distinct objects. At most one chunk in
// memory at a time, and a delta's reference (two chunks) beside it.
[[nodiscard]] Served verify(const PublicKey& key, const Source& source,
                            const Progress& progress = {});

} // namespace velmora::publish
