// Internal to engine/update: only the layer's own sources and tests include it.
#pragma once

#include "engine/base/bytes.h"
#include "engine/format/crypto.h"
#include "engine/format/manifest.h"
#include "engine/update/fetch.h"
#include "engine/update/updater.h"

#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

// The hosts of one channel in one run: which gives the manifest, and which each object comes
// from. Every byte used is proved, so any host may serve any file; a host is only a way to the
// bytes, and one that fails is passed over for the next.
namespace velmora {

// The manifest a run installs, as a host gave it.
struct Published {
    Bytes bytes;       // the signed form
    Manifest manifest; // bytes, parsed
};

// The published manifest from the first of hosts (one fetch a host, in order of preference) that
// gives one this launcher accepts: it parses with key, and its build is neither older than an
// earlier host's signed manifest (refused for another reason, as too new for this launcher) nor,
// unless it is the very manifest installed, than the installed build or equal to it. A host
// that fails (no answer, another status, a redirect) or gives a manifest refused is passed over,
// so that a stale cache or a host that lost the file costs a request and no more. Throws what the
// first host failed with, or its manifest was refused with (Failure::verification for an older
// build), when every host is passed over; Cancelled at once; what installed throws, which it
// calls once, after the first manifest that parses. hosts: not empty.
[[nodiscard]] Published
published(std::span<const Fetch> hosts, const PublicKey& key,
          const std::function<const std::optional<Updater::Installed>&()>& installed,
          const std::stop_token& stop);

// A fetch of a run's objects of manifest over hosts (one fetch a host, in order of preference):
// each from the first host that has not failed an object in this run. A host fails an object
// when its fetch throws NetworkError or Failure (no answer, a reset, another status, a stall), or
// when its body is not the object: a chunk's that hashes to another digest, or a frame the
// manifest lists that does not yield its chunk. It is then passed over for the rest of the run
// and the object is fetched from the next. A frame is handed out as the chunk it yields, proved
// and decompressed once. When every host has failed, the fetch throws what the first failure was
// (Failure::verification for a body that is not the object), for this object and every later
// one. Any other error (Cancelled, a local one) passes on at once and fails no host. One host: its
// fetch itself, unchanged. manifest must outlive the fetch. Called from one thread at a time, as
// a Fetch is.
[[nodiscard]] Fetch overHosts(std::vector<Fetch> hosts, const Manifest& manifest);

} // namespace velmora
