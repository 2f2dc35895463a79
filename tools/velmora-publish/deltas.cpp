/*
 * Makes zstd deltas of a build's chunks against chunks of earlier kept builds. The constructor
 * indexes each base's manifest by path, by path without digits and by chunk digest; the const
 * methods then only read that state. For each base that lacks the chunk, deltas() finds the
 * counterpart file with alike() and calls against(), which loads neighbouring chunks through
 * chunks(), ranks them, encodes against the best and decodes the result again. deltas() drops what
 * is too large or repeats a reference, and hands the rest to write.
 */
#include "tools/velmora-publish/deltas.h"

#include "tools/velmora-publish/channel.h"

#include "engine/base/descriptor.h"
#include "engine/base/posix.h"
#include "engine/format/digest.h"
#include "engine/format/frame_codec.h"
#include "engine/format/names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <utility>

namespace velmora::publish {

namespace fs = std::filesystem;

namespace {

// path without its digits: what stays of a file's name from one version to the next
// ("libgame.so.1.2.3" and "libgame.so.1.2.4").
std::string undated(std::string_view path) {
    // Different paths can share a key: "a1b.so" and "ab2.so" both give "ab.so". The index
    // therefore maps a key to a list of files, and alike() chooses among them.
    std::string out;
    for (const char c : path)
        if (std::isdigit(static_cast<unsigned char>(c)) == 0)
            out += c;
    return out;
}

// A reference a delta may take: chunks of an earlier build's file, one after the other in it.
struct Candidate {
    std::span<const std::byte> bytes;
    std::vector<std::string> digests;
};

} // namespace

Bases::Bases(fs::path channel, std::int64_t build, int count) : channel_(std::move(channel)) {
    if (count <= 0)
        return;
    for (const auto& [number, file] : kept(channel_)) {
        // Leaves out the build itself when it is published again. With 9, 7, 5 and 3 kept, build 7
        // and count 2, the descending order of kept() makes the bases 5 and 3.
        if (number >= build)
            continue;
        if (static_cast<int>(bases_.size()) == count)
            break;
        Base& base = bases_.emplace_back();
        base.build = number;
        base.manifest = decoded(file);
        // Positions rather than pointers go into the maps, so they hold when bases_ grows and
        // relocates its elements.
        for (std::size_t f = 0; f < base.manifest.files.size(); ++f) {
            const Manifest::File& entry = base.manifest.files[f];
            base.paths.emplace(entry.path, f);
            base.undated[undated(entry.path)].push_back(f);
            base.digests.insert(entry.chunks.begin(), entry.chunks.end());
        }
    }
}

std::vector<std::int64_t> Bases::builds() const {
    std::vector<std::int64_t> numbers;
    for (const Base& base : bases_)
        numbers.push_back(base.build);
    return numbers;
}

const Manifest::File* Bases::alike(const Base& base, const Manifest::File& file) const {
    if (const auto same = base.paths.find(file.path); same != base.paths.end())
        return &base.manifest.files[same->second];
    const auto renamed = base.undated.find(undated(file.path));
    if (renamed == base.undated.end())
        return nullptr;
    // Of several, the one closest in size.
    const auto distance = [&](std::size_t f) {
        const std::int64_t apart = base.manifest.files[f].size - file.size;
        return apart < 0 ? -apart : apart;
    };
    // The list is never empty, since a key is created only together with its first entry. For a
    // file of 100 bytes and entries of 90 and 130 the distances are 10 and 30, so the first wins;
    // a tie goes to the earlier in the manifest.
    const std::size_t closest =
        *std::min_element(renamed->second.begin(), renamed->second.end(),
                          [&](std::size_t a, std::size_t b) { return distance(a) < distance(b); });
    return &base.manifest.files[closest];
}

Bytes Bases::chunks(const Base& base, const Manifest::File& file, std::size_t first,
                    std::size_t last) const {
    std::int64_t size = 0;
    for (std::size_t c = first; c <= last; ++c)
        size += file.chunkRange(c).length;
    Bytes out(static_cast<std::size_t>(size));
    std::size_t at = 0;
    for (std::size_t c = first; c <= last; ++c) {
        const std::string name = objectName(file.chunks[c]);
        const auto length = static_cast<std::size_t>(file.chunkRange(c).length);
        const auto refused = [&](const char* what) {
            return std::runtime_error(name + ", chunk " + std::to_string(c) + " of " + file.path +
                                      " in build " + std::to_string(base.build) + ", is " + what +
                                      ": a delta against build " + std::to_string(base.build) +
                                      " needs it; publish that build again, prune it, or pass "
                                      "--deltas 0");
        };
        const fs::path path = channel_ / name;
        const Descriptor object(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!object) {
            if (errno == ENOENT)
                throw refused("missing");
            throwErrno(path);
        }
        const std::span<std::byte> into = std::span(out).subspan(at, length);
        const std::int64_t got = readFull(object.get(), into);
        if (got < 0)
            throwErrno(path);
        // Reading one byte past the expected length exposes an object that is too long, which a
        // full read and a matching digest of its first bytes would miss.
        std::byte beyond{};
        if (static_cast<std::size_t>(got) != length || readFull(object.get(), {&beyond, 1}) != 0 ||
            digest(into) != file.chunks[c])
            throw refused("damaged (its bytes are not the chunk its name digests)");
        at += length;
    }
    return out;
}

Bases::Made Bases::against(const Base& base, const Manifest::File& old, const Manifest::File& file,
                           std::size_t k, std::span<const std::byte> chunk, int level) const {
    // The chunk at the same place (or the file's last), or the one before or after it: bytes
    // that moved by less than a chunk are in one of them. Each alone: a reference of two chunks
    // saved 0 and 11 % of two real patches' deltas, and the launcher that holds one in memory
    // went from 46.0 to 50.5 MiB at its peak (bench/deltas/README.md).
    const std::size_t j = std::min(k, old.chunks.size() - 1);
    // With five old chunks, k = 2 gives chunks 1 to 3, and k = 7 gives j = 4 and chunks 3 to 4.
    // The old file needs at least one chunk, or size() - 1 would wrap; deltas() sees to that.
    const std::size_t first = j > 0 ? j - 1 : j;
    const std::size_t last = std::min(j + 1, old.chunks.size() - 1);
    const Bytes around = chunks(base, old, first, last);
    // Offsets in the file become offsets in around, which starts at chunk first. With chunks of 8
    // MiB, first = 1 and from = to = 2, the offset is 16 - 8 = 8 MiB and bytes is the length of
    // chunk 2 alone.
    const auto span = [&](std::size_t from, std::size_t to) {
        const auto offset =
            static_cast<std::size_t>(old.chunkRange(from).offset - old.chunkRange(first).offset);
        const auto bytes = static_cast<std::size_t>(
            old.chunkRange(to).offset - old.chunkRange(from).offset + old.chunkRange(to).length);
        const auto begin = old.chunks.begin();
        return Candidate{std::span(around).subspan(offset, bytes),
                         std::vector<std::string>(begin + static_cast<std::ptrdiff_t>(from),
                                                  begin + static_cast<std::ptrdiff_t>(to) + 1)};
    };
    std::vector<Candidate> candidates{span(j, j)};
    if (first < j)
        candidates.push_back(span(first, first));
    if (last > j)
        candidates.push_back(span(last, last));
    const Candidate* best = &candidates.front();
    std::size_t smallest = SIZE_MAX;
    for (const Candidate& candidate : candidates) {
        if (candidates.size() == 1)
            break;
        // Ranking never uses a higher level than the final encoding: level 3 ranks at 3, level 19
        // at 12.
        const std::size_t size =
            frameOf(chunk, std::min(level, rankingLevel), candidate.bytes).size();
        if (size < smallest) {
            smallest = size;
            best = &candidate;
        }
    }
    Bytes delta = frameOf(chunk, level, best->bytes);
    // Proved before it goes out, as a launcher will decode it.
    Bytes yielded;
    if (!chunkFrom(delta, static_cast<std::int64_t>(chunk.size()), yielded, best->bytes) ||
        !std::equal(yielded.begin(), yielded.end(), chunk.begin(), chunk.end()))
        throw std::runtime_error(deltaName(file.chunks[k], best->digests) +
                                 " does not yield its chunk; nothing was published");
    return Made{
        {static_cast<std::int64_t>(k), best->digests, static_cast<std::int64_t>(delta.size())},
        std::move(delta)};
}

std::vector<Manifest::Delta> Bases::deltas(const Manifest::File& file, std::size_t k,
                                           std::span<const std::byte> chunk, std::int64_t cost,
                                           int level, const Write& write) const {
    std::vector<Manifest::Delta> out;
    for (const Base& base : bases_) {
        // A launcher on a base that holds this digest in any of its files already has the chunk,
        // so no delta is made from there.
        const Manifest::File* old =
            base.digests.contains(file.chunks[k]) ? nullptr : alike(base, file);
        if (!old || old->chunks.empty())
            continue;
        Made made = against(base, *old, file, k, chunk, level);
        // Multiplying instead of dividing avoids rounding. At a cost of 1000 and a share of 75,
        // 750 bytes pass and 751 do not.
        if (static_cast<std::int64_t>(made.bytes.size()) * 100 > cost * deltaShare)
            continue;
        // Two builds with the same chunks there give the same delta, listed once.
        if (std::any_of(out.begin(), out.end(), [&](const Manifest::Delta& listed) {
                return listed.reference == made.delta.reference;
            }))
            continue;
        // The name is built and the bytes written before the move, which gives made.delta away. If
        // write throws, the call ends and no list is returned.
        write(deltaName(file.chunks[k], made.delta.reference), made.bytes);
        out.push_back(std::move(made.delta));
    }
    return out;
}

} // namespace velmora::publish
