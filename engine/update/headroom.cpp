#include "engine/update/internal/headroom.h"

#include "engine/errors/nospace.h"
#include "engine/store/writer.h"
#include "engine/update/margin.h"

#include <utility>

namespace velmora {

Headroom::Headroom(Free free, Writer& writer, std::filesystem::path root)
    : free_(std::move(free)), writer_(writer), root_(std::move(root)) {}

void Headroom::ensure(std::int64_t length, const std::function<std::int64_t()>& rest) const {
    const std::int64_t needed = length + spaceMargin;
    // Asked before the volume: a job the writer ends meanwhile is then counted twice, never not
    // at all.
    const std::int64_t pending = writer_.pending();
    const std::optional<std::int64_t> available = free_();
    if (!available || *available - pending >= needed)
        return;
    // Close to the margin the figure must be exact, and the job under way counts whole until it
    // is done: what the writer holds goes to the volume first.
    writer_.drain();
    const std::optional<std::int64_t> exact = free_();
    if (exact && *exact < needed)
        throw NoSpace(rest() + spaceMargin - *exact, root_);
}

} // namespace velmora
