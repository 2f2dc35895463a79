#pragma once

#include "engine/net/body.h"
#include "engine/net/channel.h"
#include "engine/net/download.h"
#include "engine/net/transfers.h"
#include "engine/net/transport.h"
#include "engine/update/fetch.h"
#include "engine/update/phase.h"
#include "engine/update/updater.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

// How a front end wires an Updater to the channel: the window of transfers from the player's
// settings, and the observers of a run's downloads.
namespace velmora {

// Transports make the transport of a window to the channel's hosts: https(), or a test's own.
using Transports = std::function<std::unique_ptr<Transport>(
    const std::vector<Channel>& hosts, int connections, int streams, std::int64_t rate)>;

// The window for an update over the channel at hosts (in order of preference, at least one) with
// settings: none when settings ask for one connection and no rate (each chunk is then fetched in
// its turn, strictly one at a time); otherwise, for each run, a Transfers over transports
// (https() when empty) that spools into the run's spool, and under a rate one that every chunk
// goes through, since it keeps to the rate and the Updater's own fetch does not. received: the
// observer of each chunk's transfer while the run waits for it, as download() takes one; it is
// called on the run's thread. A name the window was not told of is fetched on its own from the
// first host. Opening it throws what Transfers and the transport throw.
[[nodiscard]] Window transferWindow(std::vector<Channel> hosts, Transfers::Settings settings,
                                    Received received = {}, Transports transports = {});
// The same for a channel of one host.
[[nodiscard]] Window transferWindow(Channel channel, Transfers::Settings settings,
                                    Received received = {}, Transports transports = {});

// A WatchedFetch gets one file of the channel on its own, as a Fetch does, while received watches
// its transfer.
using WatchedFetch =
    std::function<Body(std::string_view name, std::stop_token stop, const Received& received)>;

// A Fetched is called on the run's thread with the length of each object's body ("objects/...";
// the manifest is none) as a run gets it from the channel, through either road, for a front end's
// download rate.
using Fetched = std::function<void(std::int64_t bytes)>;

// What a front end watches of a run, each called on the run's thread and quickly; any may be
// empty.
struct Observers {
    Progress progress; // every report
    // A new observer for each transfer a fetch on its own waits for: the bytes it has received
    // so far, each time more arrive.
    std::function<Received()> receiving;
    Fetched fetched; // each object's body once the run has it
    // Once a run's window opens: the bytes of the objects the run downloads, those it fetched on
    // its own before and those announced to the window, for a front end's download figures.
    // Never for a run without a window, nor for one that fetches nothing through its window.
    Fetched planned;
};

// The options of an Updater whose runs observers watch: fetch for every file fetched on its own,
// each watched by an observer of observers.receiving, and window (already watching its own
// transfers, as transferWindow() does) for the chunks; each object's body through either goes to
// observers.fetched, every report to observers.progress, and what a run downloads to
// observers.planned once its window opens. The other options keep their defaults. The bytes the
// window's transfers receive are told by the window itself (Transfers::Settings::arrived).
[[nodiscard]] Updater::Options observed(const Observers& observers, WatchedFetch fetch,
                                        Window window = {});
// The same for a channel of several hosts, one fetch a host in order of preference (as
// Updater::Options::hosts takes them), each watched alike.
[[nodiscard]] Updater::Options observed(const Observers& observers,
                                        const std::vector<WatchedFetch>& hosts, Window window = {});

} // namespace velmora
