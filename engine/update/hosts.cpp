#include "engine/update/internal/hosts.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/network.h"
#include "engine/format/decode.h"
#include "engine/format/names.h"
#include "engine/format/record.h"
#include "engine/net/body.h"
#include "engine/net/frame.h"
#include "engine/net/object.h"
#include "engine/store/buffers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

namespace {

// The build that bytes claims when they are signed with key and decode, whatever rule of the
// format they break otherwise; nothing for bytes no publisher signed or that do not decode.
std::optional<std::int64_t> signedBuild(std::span<const std::byte> bytes, const PublicKey& key) {
    const std::optional<std::span<const std::byte>> body = Manifest::verified(bytes, key);
    if (!body)
        return std::nullopt;
    try {
        return decode(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()))
            .build;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Whether installed holds the very manifest bytes.
bool same(const std::optional<Updater::Installed>& installed, std::span<const std::byte> bytes) {
    return installed && std::equal(bytes.begin(), bytes.end(), installed->record.data.begin(),
                                   installed->record.data.end());
}

// The objects of one run from several hosts, each passed over once it fails one.
class Across {
  public:
    Across(std::vector<Fetch> hosts, const Manifest& manifest)
        : hosts_(std::move(hosts)), failed_(hosts_.size()) {
        for (const Manifest::File& file : manifest.files)
            for (std::size_t k = 0; k < file.chunks.size(); ++k)
                if (file.frameLength(k) > 0)
                    frames_.emplace(frameName(file.chunks[k]), file.chunkRange(k).length);
    }

    Body fetch(std::string_view name, const std::stop_token& stop) {
        for (std::size_t host = 0; host < hosts_.size(); ++host) {
            if (failed_[host])
                continue;
            try {
                if (std::optional<Body> body = proved(name, hosts_[host](name, stop)))
                    return std::move(*body);
                // Another file's bytes, or damaged ones: never used, and the host is not asked
                // again.
                fail(host, std::make_exception_ptr(Failure(Failure::verification)));
            } catch (const NetworkError&) {
                fail(host, std::current_exception());
            } catch (const Failure&) {
                fail(host, std::current_exception());
            }
        }
        std::rethrow_exception(first_);
    }

  private:
    // body, when it is the object name names: a chunk by its digest, a frame by the chunk it
    // yields, which it is handed out as; any other name as it came.
    std::optional<Body> proved(std::string_view name, Body body) const {
        if (const auto frame = frames_.find(std::string(name)); frame != frames_.end()) {
            std::optional<Body> chunk = decompressed(body.bytes, frame->second);
            Buffers::chunks().give(std::move(body.bytes));
            if (!chunk)
                return std::nullopt;
            if (chunk->digest == chunkDigest(name))
                return chunk;
            Buffers::chunks().give(std::move(chunk->bytes));
            return std::nullopt;
        }
        const std::string_view named = namedDigest(name);
        if (!named.empty() && body.digest != named)
            return std::nullopt;
        return body;
    }

    void fail(std::size_t host, std::exception_ptr error) {
        failed_[host] = true;
        if (!first_)
            first_ = std::move(error);
    }

    std::vector<Fetch> hosts_;
    std::vector<bool> failed_; // one a host: it failed an object in this run
    std::exception_ptr first_; // the run's first failure of a host
    std::map<std::string, std::int64_t>
        frames_; // each frame the manifest lists: its chunk's length
};

} // namespace

Published published(std::span<const Fetch> hosts, const PublicKey& key,
                    const std::function<const std::optional<Updater::Installed>&()>& installed,
                    const std::stop_token& stop) {
    std::exception_ptr first;
    std::optional<std::int64_t> highest; // of the signed manifests the hosts before gave
    const std::optional<Updater::Installed>* now = nullptr; // read after the first that parses
    const auto refuse = [&](std::exception_ptr error) {
        if (!first)
            first = std::move(error);
    };
    for (const Fetch& host : hosts) {
        checkpoint(stop);
        Bytes bytes;
        try {
            bytes = host(manifestName, stop).bytes;
        } catch (const NetworkError&) {
            refuse(std::current_exception());
            continue;
        } catch (const Failure&) {
            refuse(std::current_exception());
            continue;
        }
        std::optional<Manifest> manifest;
        try {
            manifest = Manifest::parse(bytes, key);
        } catch (const Failure&) {
            refuse(std::current_exception());
        } catch (const nlohmann::json::exception&) {
            refuse(std::current_exception());
        }
        const std::optional<std::int64_t> build =
            manifest ? std::optional(manifest->build) : signedBuild(bytes, key);
        const bool older = build && highest && *build < *highest;
        if (build)
            highest = std::max(*build, highest.value_or(*build));
        if (!manifest)
            continue;
        // The rollback guard: an older or equal build is only the very manifest installed, and a
        // host behind another (a cache that still holds the manifest before) gives none.
        if (now == nullptr)
            now = &installed();
        const bool behind = *now && (*now)->manifest.build >= manifest->build && !same(*now, bytes);
        if (older || behind) {
            refuse(std::make_exception_ptr(Failure(Failure::verification)));
            continue;
        }
        return Published{std::move(bytes), std::move(*manifest)};
    }
    std::rethrow_exception(first);
}

Fetch overHosts(std::vector<Fetch> hosts, const Manifest& manifest) {
    if (hosts.size() == 1)
        return std::move(hosts.front());
    auto across = std::make_shared<Across>(std::move(hosts), manifest);
    return
        [across](std::string_view name, std::stop_token stop) { return across->fetch(name, stop); };
}

} // namespace velmora
