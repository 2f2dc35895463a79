#include "engine/update/windowed.h"

#include "engine/base/bytes.h"
#include "engine/format/names.h"
#include "engine/net/download.h"
#include "engine/net/https.h"
#include "engine/net/object.h"
#include "engine/net/received.h"
#include "engine/net/spool.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace velmora {

namespace {

// The least rate, in bytes per second, that each transfer under a limit should get.
constexpr std::int64_t minimumShare = 64 * 1024;

// Whether name is one of the channel's objects, whose bytes a download's rate counts; the
// manifest is not.
bool isObject(std::string_view name) {
    return name.starts_with(objectName(""));
}

// A run's window over Transfers: each object announced from there, any other name fetched on its
// own, as without a window (a copy that could not be opened after all).
class OverTransfers final : public Opened {
  public:
    OverTransfers(Channel channel, Received received, std::unique_ptr<Transfers> transfers)
        : channel_(std::move(channel)), received_(std::move(received)),
          transfers_(std::move(transfers)) {}

    ReceivedBody receive(std::string_view name, std::stop_token stop) override {
        if (!transfers_->ahead(name))
            return ReceivedBody(download(channel_, name, std::move(stop), received_));
        return transfers_->receive(name, std::move(stop), received_);
    }

    std::vector<std::pair<std::size_t, ReceivedBody>> untaken() override {
        return transfers_->untaken();
    }

  private:
    Channel channel_;
    Received received_;
    std::unique_ptr<Transfers> transfers_;
};

// What a window hands out, each object's length told to fetched.
class Counted final : public Opened {
  public:
    Counted(std::unique_ptr<Opened> opened, Fetched fetched)
        : opened_(std::move(opened)), fetched_(std::move(fetched)) {}

    ReceivedBody receive(std::string_view name, std::stop_token stop) override {
        ReceivedBody body = opened_->receive(name, std::move(stop));
        if (isObject(name))
            fetched_(body.size());
        return body;
    }

    std::vector<std::pair<std::size_t, ReceivedBody>> untaken() override {
        return opened_->untaken();
    }

  private:
    std::unique_ptr<Opened> opened_;
    Fetched fetched_;
};

} // namespace

Window transferWindow(Channel channel, Transfers::Settings settings, Received received,
                      Transports transports) {
    return transferWindow(std::vector<Channel>{std::move(channel)}, std::move(settings),
                          std::move(received), std::move(transports));
}

Window transferWindow(std::vector<Channel> hosts, Transfers::Settings settings, Received received,
                      Transports transports) {
    Window window;
    if (settings.connections <= 1 && settings.rate == 0)
        return window;
    if (!transports)
        transports = [](const std::vector<Channel>& to, int connections, int streams,
                        std::int64_t rate) { return https(to, connections, streams, rate); };
    window.fetchFirst = settings.rate == 0;
    window.open = [hosts = std::move(hosts), settings = std::move(settings),
                   received = std::move(received), transports = std::move(transports)](
                      std::vector<ObjectRef> objects, std::shared_ptr<Spool> spool,
                      std::stop_token stop) -> std::unique_ptr<Opened> {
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
            std::make_unique<Transfers>(transports(hosts, run.connections, run.streams, run.rate),
                                        std::move(objects), run, std::move(stop));
        return std::make_unique<OverTransfers>(hosts.front(), received, std::move(transfers));
    };
    return window;
}

Updater::Options observed(const Observers& observers, WatchedFetch fetch, Window window) {
    return observed(observers, std::vector<WatchedFetch>{std::move(fetch)}, std::move(window));
}

Updater::Options observed(const Observers& observers, const std::vector<WatchedFetch>& hosts,
                          Window window) {
    Updater::Options options;
    options.progress = observers.progress;
    // The bytes of the objects the run under way fetched on its own, from whichever host, for
    // what it downloads in all: every run begins with the manifest, and a run's fetches and its
    // window's opening come from its one thread.
    auto alone = std::make_shared<std::int64_t>(0);
    for (const WatchedFetch& fetch : hosts)
        options.hosts.emplace_back([fetch, receiving = observers.receiving,
                                    fetched = observers.fetched,
                                    alone](std::string_view name, std::stop_token stop) {
            Body body = fetch(name, std::move(stop), receiving ? receiving() : Received());
            const auto bytes = static_cast<std::int64_t>(body.bytes.size());
            *alone = isObject(name) ? *alone + bytes : 0;
            if (fetched && isObject(name))
                fetched(bytes);
            return body;
        });
    options.fetch = options.hosts.front();
    if (window && (observers.fetched || observers.planned))
        window.open = [open = std::move(window.open), fetched = observers.fetched,
                       planned = observers.planned,
                       alone](std::vector<ObjectRef> objects, std::shared_ptr<Spool> spool,
                              std::stop_token stop) -> std::unique_ptr<Opened> {
            if (planned) {
                std::int64_t bytes = *alone;
                for (const ObjectRef& object : objects)
                    bytes += object.size;
                planned(bytes);
            }
            std::unique_ptr<Opened> opened =
                open(std::move(objects), std::move(spool), std::move(stop));
            if (!fetched)
                return opened;
            return std::make_unique<Counted>(std::move(opened), fetched);
        };
    options.window = std::move(window);
    return options;
}

} // namespace velmora
