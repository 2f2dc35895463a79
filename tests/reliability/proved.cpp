/*
 * Judges a bundle by the bytes on disk alone: each chunk is reread at its offset and hashed
 * against the manifest, whatever an interrupted run left around it.
 */
#include "tests/reliability/proved.h"

#include "engine/format/digest.h"
#include "engine/format/names.h"
#include "engine/store/folders.h"
#include "engine/store/proofs.h"

#include <algorithm>
#include <fstream>

namespace velmora::test {

namespace fs = std::filesystem;

std::set<std::string> inPlace(const fs::path& bundle, const Manifest& manifest) {
    std::set<std::string> out;
    for (const Manifest::File& file : manifest.files) {
        const fs::path path = bundle / file.path;
        if (!isRegular(path))
            continue;
        std::ifstream in(path, std::ios::binary);
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            const std::int64_t offset = static_cast<std::int64_t>(k) * chunkSize;
            // The last chunk may be short: a file of two whole chunks and 100 bytes gives 100 at k
            // = 2.
            std::string chunk(static_cast<std::size_t>(std::min(chunkSize, file.size - offset)),
                              '\0');
            // A short read sets failbit, and seekg does nothing on a failed stream.
            in.clear();
            in.seekg(offset);
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            // Without the count, the buffer's zeros could pass for a missing tail that is itself
            // zeros.
            if (in.gcount() == static_cast<std::streamsize>(chunk.size()) &&
                digest(bytes(chunk)) == file.chunks[k]) {
                out.insert(objectName(file.chunks[k]));
                out.insert(frameName(file.chunks[k]));
                for (const Manifest::Delta& delta : file.deltasOf(k))
                    out.insert(deltaName(file.chunks[k], delta.reference));
            }
        }
    }
    return out;
}

} // namespace velmora::test
