#pragma once

#include "engine/net/download.h"
#include "engine/net/fetch.h"
#include "engine/net/transfers.h"

#include <cstdint>
#include <functional>

// The launcher's window of transfers, wired for an Updater from the player's settings.
namespace velmora {

// The window for an update over channel with settings: none when settings ask for one
// connection and no rate (each chunk is then fetched in its turn, strictly one at a time);
// otherwise, for each run, a Transfers over https() that spools into the run's spool, and under a
// rate one that every chunk goes through, since it keeps to the rate and the Updater's own fetch
// does not. received: the observer of each chunk's transfer while the run waits for it, as
// download() takes one; it is called on the run's thread. Opening it throws what Transfers and
// https() throw.
[[nodiscard]] Window window(Channel channel, Transfers::Settings settings, Received received = {});

// Told the length of each object's body as a run gets it from the channel, on the run's thread:
// what a front end counts to show the rate of a download.
using Fetched = std::function<void(std::int64_t bytes)>;

// fetch, telling fetched of each object it returns ("objects/..."; the manifest is none).
[[nodiscard]] Fetch counted(Fetch fetch, Fetched fetched);
// window, whose fetch for each run tells fetched of each object it returns; none stays none.
[[nodiscard]] Window counted(Window window, Fetched fetched);

} // namespace velmora
