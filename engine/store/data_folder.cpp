/*
 * Joins fixed names into paths, those under root_ that belong to a slot all going through slot(),
 * and touches the disk only in installed() and active(), which ask record() for the path and cache
 * nothing.
 */
#include "engine/store/data_folder.h"

#include "engine/base/bytes.h"
#include "engine/base/posix.h"
#include "engine/errors/failure.h"
#include "engine/store/folders.h"

#include <sys/stat.h>

#include <string_view>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

DataFolder::DataFolder(fs::path root) : root_(std::move(root)) {}

fs::path DataFolder::lock() const {
    return root_ / lockName;
}

fs::path DataFolder::record() const {
    return root_ / recordName;
}

// The letter is not checked; an absolute path given here would replace root_ in the join.
fs::path DataFolder::slot(std::string_view letter) const {
    return root_ / letter;
}

fs::path DataFolder::bundle(std::string_view letter) const {
    return slot(letter) / bundleName;
}

fs::path DataFolder::staging(std::string_view letter) const {
    return slot(letter) / stagingName;
}

fs::path DataFolder::previous(std::string_view letter) const {
    return slot(letter) / previousName;
}

fs::path DataFolder::previousBundle(std::string_view letter) const {
    return previous(letter) / bundleName;
}

fs::path DataFolder::previousStaging(std::string_view letter) const {
    return previous(letter) / stagingName;
}

fs::path DataFolder::inBundle(const fs::path& relative) {
    return bundleName / relative;
}

// The first name is made a path because two character arrays have no operator/ between them.
fs::path DataFolder::inPreviousBundle(const fs::path& relative) {
    return fs::path(previousName) / bundleName / relative;
}

// Compares the text, not the pointer; whatever is not "A", an empty letter included, gives "A".
std::string_view DataFolder::other(std::string_view letter) noexcept {
    return letter == firstSlot ? secondSlot : firstSlot;
}

// A folder or link at "active" gives true here, while active() throws for it.
bool DataFolder::installed() const {
    struct stat status {};
    return ::lstat(record().c_str(), &status) == 0;
}

std::optional<Record> DataFolder::active() const {
    const fs::path path = record();
    if (!entryAt(path))
        return std::nullopt;
    // Comes after the test for absence, so that a folder with nothing installed gives nothing
    // instead of a failure.
    if (!isRegular(path))
        throw Failure(Failure::verification);
    return Record::decode(load(path));
}

} // namespace velmora
