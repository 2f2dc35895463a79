#include "tools/velmora-publish/verify.h"

#include "tools/velmora-publish/channel.h"

#include "engine/base/posix.h"
#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/format/digest.h"
#include "engine/format/frame_codec.h"
#include "engine/format/names.h"
#include "engine/net/download.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <string_view>

namespace velmora::publish {

namespace fs = std::filesystem;

namespace {

// One file of the channel by its name below the channel ("current.vlm", "objects/<digest>"), or
// nothing when it is not there: a missing file, or a server's answer other than 200.
class Reader {
  public:
    explicit Reader(const Source& source) : source_(source) {}

    [[nodiscard]] bool served() const noexcept { return source_.channel.has_value(); }

    [[nodiscard]] std::optional<Bytes> get(const std::string& name) const {
        if (source_.channel) {
            try {
                return download(*source_.channel, name, {}).bytes;
            } catch (const Failure& failure) {
                if (failure.kind() != Failure::offline)
                    throw;
                return std::nullopt; // another status than 200, a redirect, or over one chunk
            }
        }
        const fs::path file = fs::path(source_.where) / name;
        const std::optional<struct stat> entry = entryAt(file);
        if (!entry)
            return std::nullopt;
        const struct stat& info = *entry;
        // A launcher takes no more than one chunk for any file of the channel.
        if (S_ISREG(info.st_mode) && info.st_size > chunkSize)
            throw std::runtime_error(name + " holds " + std::to_string(info.st_size) +
                                     " bytes, more than a launcher takes for one file");
        return load(file);
    }

  private:
    const Source& source_;
};

// The frame of chunk name, which a launcher fetches instead of the chunk: listed as length
// bytes, it must be served whole and yield exactly the chunk.
void proveFrame(const Reader& reader, const std::string& name, std::int64_t length,
                std::span<const std::byte> chunk) {
    const std::string object = frameName(name);
    const std::optional<Bytes> frame = reader.get(object);
    if (!frame)
        throw std::runtime_error(object + (reader.served() ? " is not served" : " is missing") +
                                 ": publish or upload the build again");
    Bytes yielded;
    if (static_cast<std::int64_t>(frame->size()) != length ||
        !chunkFrom(*frame, static_cast<std::int64_t>(chunk.size()), yielded) ||
        !std::equal(yielded.begin(), yielded.end(), chunk.begin(), chunk.end()))
        throw std::runtime_error(object + " is damaged (it does not hold its chunk's " +
                                 std::to_string(length) +
                                 "-byte frame): " + "publish or upload the build again");
}

// The delta of chunk name listed as delta, which a launcher holding its reference fetches
// instead of the chunk: it must be served whole, and where the channel still serves every chunk
// of its reference (a build pruned since takes them along), yield exactly the chunk against them.
void proveDelta(const Reader& reader, const std::string& name, const Manifest::Delta& delta,
                std::span<const std::byte> chunk) {
    const std::string object = deltaName(name, delta.reference);
    const std::optional<Bytes> bytes = reader.get(object);
    if (!bytes)
        throw std::runtime_error(object + (reader.served() ? " is not served" : " is missing") +
                                 ": publish or upload the build again");
    const auto damaged = [&] {
        return std::runtime_error(object + " is damaged (it does not hold its chunk's " +
                                  std::to_string(delta.length) +
                                  "-byte delta): publish or upload the build again");
    };
    if (static_cast<std::int64_t>(bytes->size()) != delta.length)
        throw damaged();
    Bytes reference;
    for (const std::string& part : delta.reference) {
        const std::optional<Bytes> held = reader.get(velmora::objectName(part));
        if (!held || digest(*held) != part)
            return;
        reference.insert(reference.end(), held->begin(), held->end());
    }
    Bytes yielded;
    if (!chunkFrom(*bytes, static_cast<std::int64_t>(chunk.size()), yielded, reference) ||
        !std::equal(yielded.begin(), yielded.end(), chunk.begin(), chunk.end()))
        throw damaged();
}

} // namespace

Served verify(const PublicKey& key, const Source& source, const Progress& progress) {
    if (source.where.starts_with("http://"))
        throw std::runtime_error(source.where + ": launchers reach their channel over https only");
    const Reader reader(source);
    const std::optional<Bytes> signedBytes = reader.get(std::string(manifestName));
    if (!signedBytes)
        throw std::runtime_error("the channel " + source.where + " has no " +
                                 std::string(manifestName) +
                                 (reader.served() ? " (or the server refuses it)" : ""));
    Served served;
    served.manifest = open(*signedBytes, key, std::string(manifestName));

    std::map<std::string, std::int64_t> sizes;  // object -> its size in bytes
    std::map<std::string, std::int64_t> frames; // object -> its frame's size, where listed
    std::multimap<std::string, const Manifest::Delta*> deltas; // object -> each delta listed
    for (const Manifest::File& file : served.manifest.files)
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            sizes.emplace(file.chunks[k], file.chunkRange(k).length);
            if (file.frameLength(k) > 0)
                frames.emplace(file.chunks[k], file.frameLength(k));
            for (const Manifest::Delta& delta : file.deltasOf(k))
                deltas.emplace(file.chunks[k], &delta);
            ++served.chunks;
        }
    std::int64_t total = 0;
    for (const auto& [name, size] : sizes)
        total += size;

    std::int64_t done = 0; // bytes of distinct objects proved so far
    for (const auto& [name, size] : sizes) {
        const std::string object = velmora::objectName(name);
        const std::optional<Bytes> data = reader.get(object);
        if (!data)
            throw std::runtime_error(
                object + (reader.served()
                              ? " is not served (another status than 200, a redirect, or more "
                                "than one chunk): upload the channel's objects again"
                              : " is missing: publish the build again"));
        if (static_cast<std::int64_t>(data->size()) != size)
            throw std::runtime_error(object + " holds " + std::to_string(data->size()) +
                                     " bytes, not " + std::to_string(size) +
                                     ": publish or upload the build again");
        if (digest(*data) != name)
            throw std::runtime_error(object + " is damaged (its bytes have another digest): " +
                                     "publish or upload the build again");
        if (const auto frame = frames.find(name); frame != frames.end())
            proveFrame(reader, name, frame->second, *data);
        const auto [first, last] = deltas.equal_range(name);
        for (auto delta = first; delta != last; ++delta)
            proveDelta(reader, name, *delta->second, *data);
        done += size;
        ++served.objects;
        if (progress)
            progress(done, total, name);
    }
    return served;
}

} // namespace velmora::publish
