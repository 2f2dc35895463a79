/*
 * Picks the slot not in use, reads the manifest staged there and adds up the disk space its files
 * take. A manifest that does not parse, staged or installed, ends as no result through the
 * handlers at the end.
 */
#include "engine/update/unfinished.h"

#include "engine/base/bytes.h"
#include "engine/base/posix.h"
#include "engine/format/manifest.h"
#include "engine/format/record.h"
#include "engine/store/data_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <string_view>

namespace fs = std::filesystem;

namespace velmora {

std::optional<Unfinished> unfinished(const fs::path& root, const PublicKey& key) {
    try {
        const DataFolder data(root);
        std::string_view letter = DataFolder::firstSlot;
        // Below zero, so that with nothing installed even a staged build 0 counts as newer.
        std::int64_t installed = -1;
        if (const std::optional<Record> record = data.active()) {
            installed = Manifest::parse(record->data, key).build;
            letter = DataFolder::other(record->letter);
        }
        const fs::path staging = data.staging(letter);
        if (!entryAt(staging))
            return std::nullopt;
        const Manifest staged = Manifest::parse(load(staging), key);
        // The slot an update left behind holds the build before, whole; not an unfinished download.
        if (staged.build <= installed)
            return std::nullopt;
        Unfinished begun{staged.build, 0, staged.total()};
        const fs::path bundle = data.bundle(letter);
        for (const Manifest::File& file : staged.files) {
            const std::optional<struct stat> entry = entryAt(bundle / file.path);
            // Counts allocated blocks, in units of 512 bytes, and not the length, which a file
            // with holes reaches before its bytes are written. A file of 5000 bytes in 16 blocks
            // takes 8192, and the cap brings it back to 5000.
            if (entry && S_ISREG(entry->st_mode))
                begun.bytes += std::min<std::int64_t>(
                    static_cast<std::int64_t>(entry->st_blocks) * 512, file.size);
        }
        if (begun.bytes == 0)
            return std::nullopt;
        return begun;
    } catch (const std::bad_alloc&) {
        // Must stand before the handler below, which would catch it too.
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace velmora
