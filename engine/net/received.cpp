#include "engine/net/received.h"

#include "engine/base/posix.h"
#include "engine/store/buffers.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace velmora {

Body ReceivedBody::take() {
    if (!file_)
        return std::move(body_);
    Bytes bytes = Buffers::chunks().take(static_cast<std::size_t>(size_));
    bytes.resize(static_cast<std::size_t>(size_));
    if (::lseek(file_.get(), 0, SEEK_SET) < 0)
        throw std::system_error(errno, std::generic_category(), "spooled body");
    const std::int64_t got = readFull(file_.get(), bytes);
    if (got < 0)
        throw std::system_error(errno, std::generic_category(), "spooled body");
    if (got != size_)
        throw std::system_error(EIO, std::generic_category(), "spooled body cut short");
    file_.reset();
    size_ = 0;
    // The digest was taken as the bytes arrived, before they went to the file.
    return Body(std::move(bytes), std::move(body_.digest));
}

std::shared_ptr<const Descriptor> ReceivedBody::file() {
    // The descriptor shares the ownership of its spool file, which closes it and gives its room
    // back to the spool when the copy that needs it is done.
    auto owner = std::make_shared<SpoolFile>(std::move(file_));
    size_ = 0;
    return {owner, &owner->descriptor()};
}

} // namespace velmora
