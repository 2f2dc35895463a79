#include "engine/update/windowed.h"

#include "engine/format/names.h"
#include "engine/net/https.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace velmora {

namespace {

// The least rate, in bytes per second, that each transfer under a limit should get.
constexpr std::int64_t minimumShare = 64 * 1024;

// The fetch of a window whose bodies receive hands out as they arrived: each taken into memory.
Fetch taking(std::function<ReceivedBody(std::string_view, std::stop_token)> receive) {
    return [receive = std::move(receive)](std::string_view name, std::stop_token stop) {
        return receive(name, std::move(stop)).take();
    };
}

// Whether name is one of the channel's objects, whose bytes a download's rate counts; the
// manifest is not.
bool isObject(std::string_view name) {
    return name.starts_with(objectName(""));
}

} // namespace

Window window(Channel channel, Transfers::Settings settings, Received received) {
    Window window;
    if (settings.connections <= 1 && settings.rate == 0)
        return window;
    window.fetchFirst = settings.rate == 0;
    window.open = [channel = std::move(channel), settings = std::move(settings),
                   received = std::move(received)](std::vector<ObjectRef> objects,
                                                   std::shared_ptr<Spool> spool,
                                                   std::stop_token stop) {
        Transfers::Settings run = settings;
        run.spool = std::move(spool);
        // Several connections each carry a few streams: over a long round trip a connection
        // with one transfer idles for a round trip between a body and the next request, which
        // many bodies smaller than a chunk make most of the time (bench/wan/README.md). Under a
        // limit the line is not what holds the run back, and one transfer per connection keeps
        // the limit simple to share; one connection stays strictly one transfer at a time.
        run.streams = run.connections > 1 && run.rate == 0 ? defaultStreams : 1;
        // Under a low limit fewer transfers share it, each still receiving often enough (about
        // 64 KiB/s) that none looks stalled to its timeout.
        if (run.rate > 0)
            run.connections = static_cast<int>(
                std::clamp<std::int64_t>(run.rate / minimumShare, 1, run.connections));
        auto transfers =
            std::make_shared<Transfers>(https(channel, run.connections, run.streams, run.rate),
                                        std::move(objects), run, std::move(stop));
        Opened opened;
        opened.receive = [transfers, channel, received](std::string_view name,
                                                        std::stop_token token) {
            // A name the run did not announce (a copy that could not be opened after all) is
            // fetched on its own, as without a window.
            if (!transfers->ahead(name))
                return ReceivedBody(download(channel, name, std::move(token), received));
            return transfers->receive(name, std::move(token), received);
        };
        opened.fetch = taking(opened.receive);
        opened.untaken = [transfers] { return transfers->untaken(); };
        return opened;
    };
    return window;
}

Fetch counted(Fetch fetch, Fetched fetched) {
    return [fetch = std::move(fetch), fetched = std::move(fetched)](std::string_view name,
                                                                    std::stop_token stop) {
        Body body = fetch(name, std::move(stop));
        if (isObject(name))
            fetched(static_cast<std::int64_t>(body.bytes.size()));
        return body;
    };
}

Window counted(Window window, Fetched fetched) {
    if (!window)
        return window;
    window.open = [open = std::move(window.open), fetched = std::move(fetched)](
                      std::vector<ObjectRef> objects, std::shared_ptr<Spool> spool,
                      std::stop_token stop) {
        Opened opened = open(std::move(objects), std::move(spool), std::move(stop));
        if (!opened.receive) {
            opened.fetch = counted(std::move(opened.fetch), fetched);
            return opened;
        }
        opened.receive = [receive = std::move(opened.receive), fetched](std::string_view name,
                                                                        std::stop_token token) {
            ReceivedBody body = receive(name, std::move(token));
            if (isObject(name))
                fetched(body.size());
            return body;
        };
        opened.fetch = taking(opened.receive);
        return opened;
    };
    return window;
}

} // namespace velmora
