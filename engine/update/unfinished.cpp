#include "engine/update/unfinished.h"

#include "engine/base/posix.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "engine/format/record.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <string_view>

namespace fs = std::filesystem;

namespace velmora {

std::optional<Unfinished> unfinished(const fs::path& root, const PublicKey& key) {
    try {
        std::string_view letter = "A";
        std::int64_t installed = -1;
        if (entryAt(root / recordName)) {
            const Record record = Record::decode(load(root / recordName));
            installed = Manifest::parse(record.data, key).build;
            letter = record.letter == "A" ? "B" : "A";
        }
        const fs::path folder = root / fs::path(letter);
        if (!entryAt(folder / stagingName))
            return std::nullopt;
        const Manifest staged = Manifest::parse(load(folder / stagingName), key);
        // The slot an update left behind holds the build before, whole; not an unfinished download.
        if (staged.build <= installed)
            return std::nullopt;
        Unfinished begun{staged.build, 0, staged.total()};
        for (const Manifest::File& file : staged.files) {
            const std::optional<struct stat> entry = entryAt(folder / bundleName / file.path);
            if (entry && S_ISREG(entry->st_mode))
                begun.bytes += std::min<std::int64_t>(
                    static_cast<std::int64_t>(entry->st_blocks) * 512, file.size);
        }
        if (begun.bytes == 0)
            return std::nullopt;
        return begun;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace velmora
