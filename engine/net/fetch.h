#pragma once

#include "engine/net/body.h"
#include "engine/net/received.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How an update gets the files of its channel: one at a time, or through a window of transfers
// that runs ahead of it.
namespace velmora {

class Spool;

// Gets one file of the update channel by its name relative to the channel ("current.vlm",
// "objects/<digest>"), with the digest of its bytes (a fetch that returns the bytes alone has
// them hashed). May throw anything; must throw Cancelled when stop is requested. Called on the
// run's thread, one call at a time.
using Fetch = std::function<Body(std::string_view name, std::stop_token stop)>;

// An object a run will fetch: its name, the length its body must have, and where its turn
// comes: the bytes of the build that the run puts in place, from the first object it announces
// to the window on, before this one.
struct ObjectRef {
    std::string name; // "objects/<digest>", or "objects/<digest>.zst" for a chunk's frame
    std::int64_t size = 0;
    std::int64_t at = 0;
    // For a chunk's zstd frame, the length of the chunk: a window hands out the chunk the frame
    // yields in its place, unpacked as it arrives, or the frame as it came when it does not
    // yield exactly this many bytes. 0: the body is the object itself.
    std::int64_t yields = 0;

    // The bytes of the build that the object puts in place.
    [[nodiscard]] std::int64_t length() const noexcept { return yields > 0 ? yields : size; }
};

// What a window opened for one run gives it.
struct Opened {
    // The body of each object announced, one call at a time, in the order announced; and of any
    // other name, fetched on its own. As Fetch.
    Fetch fetch;
    // The same, with each body as it arrived: one the window spooled is still in its file, which
    // the run may copy from instead of reading it back into memory. Empty: the run takes every
    // body through fetch.
    std::function<ReceivedBody(std::string_view name, std::stop_token stop)> receive;
    // Once the run has stopped or failed: the bodies that arrived whole and were not taken, each
    // with its place in the list of objects announced, for the run to put in place before it
    // ends. Empty: none are kept.
    std::function<std::vector<std::pair<std::size_t, ReceivedBody>>()> untaken;
};

// A window of transfers for the chunks of an update.
struct Window {
    // Opens the window for one run. Given the objects the run will fetch, in the order it will
    // ask for them, and the run's spool (on the volume of the slot being assembled), it returns
    // what the run then fetches exactly those names through. The run drops it when it ends, in
    // any way. Empty: no window; each chunk is fetched by the run's own fetch when its turn
    // comes.
    std::function<Opened(std::vector<ObjectRef> objects, std::shared_ptr<Spool> spool,
                         std::stop_token stop)>
        open;
    // Whether a chunk whose turn comes before the window can open (once every chunk's source is
    // proved) is fetched by the run's own fetch meanwhile. Cleared for a window that keeps to a
    // limit that fetch does not: such a chunk then waits for the window.
    bool fetchFirst = true;

    [[nodiscard]] explicit operator bool() const noexcept { return static_cast<bool>(open); }
};

} // namespace velmora
