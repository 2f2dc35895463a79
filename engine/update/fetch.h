#pragma once

#include "engine/net/body.h"
#include "engine/net/object.h"
#include "engine/net/received.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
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

// What a window opened for one run hands out: the bodies of the objects announced to it, one
// call at a time, on the run's thread. The run drops it when it ends, in any way.
class Opened {
  public:
    virtual ~Opened() = default;
    // The body of name as it arrived: one the window spooled is still in its file, which the run
    // may copy from rather than read it back into memory. name: the next object announced not
    // taken yet (those passed over are dropped), or any other name, fetched on its own. Throws
    // as Fetch does.
    [[nodiscard]] virtual ReceivedBody receive(std::string_view name, std::stop_token stop) = 0;
    // Once the run has stopped or failed: the bodies that arrived whole and were not taken, each
    // with its place in the list of objects announced, for the run to put in place before it
    // ends. Nothing is handed out afterwards.
    [[nodiscard]] virtual std::vector<std::pair<std::size_t, ReceivedBody>> untaken() = 0;

    // receive(), with the body taken into memory.
    [[nodiscard]] Body take(std::string_view name, std::stop_token stop) {
        return receive(name, std::move(stop)).take();
    }
};

// A window of transfers for the chunks of an update.
struct Window {
    // Opens the window for one run. Given the objects the run will fetch, in the order it will
    // ask for them, and the run's spool (on the volume of the slot being assembled), it returns
    // what the run then fetches exactly those names through. Empty: no window; each chunk is
    // fetched by the run's own fetch when its turn comes.
    std::function<std::unique_ptr<Opened>(std::vector<ObjectRef> objects,
                                          std::shared_ptr<Spool> spool, std::stop_token stop)>
        open;
    // Whether a chunk whose turn comes before the window can open (once every chunk's origin is
    // proved) is fetched by the run's own fetch meanwhile. Cleared for a window that keeps to a
    // limit that fetch does not: such a chunk then waits for the window.
    bool fetchFirst = true;

    [[nodiscard]] explicit operator bool() const noexcept { return static_cast<bool>(open); }
};

} // namespace velmora
