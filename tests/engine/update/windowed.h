#pragma once

#include "engine/net/spool.h"
#include "engine/net/transfers.h"
#include "engine/update/windowed.h"
#include "tests/engine/update/update.h"
#include "tests/support/fake_transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {

// What a window opened, with taking told of each body before the run takes it.
class Watched final : public Opened {
  public:
    Watched(std::unique_ptr<Opened> opened, const std::function<void(std::string_view)>& taking)
        : opened_(std::move(opened)), taking_(taking) {}
    ReceivedBody receive(std::string_view name, std::stop_token stop) override {
        if (taking_)
            taking_(name);
        return opened_->receive(name, std::move(stop));
    }
    std::vector<std::pair<std::size_t, ReceivedBody>> untaken() override {
        return opened_->untaken();
    }

  private:
    std::unique_ptr<Opened> opened_;
    const std::function<void(std::string_view)>& taking_; // the fixture's, which outlives it
};

// The Update fixture whose Updater may have a window of transfers over a fake transport that
// answers from the fixture's channel, out of order.
class WindowedUpdate : public Update {
  protected:
    // The Updater made anew with the launcher's window of connections, over a fake transport
    // that answers from the fixture's channel. fetchFirst: as the window's (false for one that
    // keeps a limit: the window under a rate); memory: the bytes of bodies it holds in memory, the
    // others going to the run's spool. The window the product wires is watched, not copied: what
    // each run announces to it and the spool it is given are kept, and taking is told of each
    // body the run takes.
    void open(int connections, bool fetchFirst = true,
              std::int64_t memory = Transfers::defaultMemory) {
        Transfers::Settings settings;
        settings.connections = connections;
        settings.memory = memory;
        // A rate the fake transport does not keep to: only what the window does under one.
        settings.rate = fetchFirst ? 0 : std::int64_t{1} << 30;
        const Window product =
            transferWindow(Channel{}, settings, {},
                           [this](const std::vector<Channel>&, int, int,
                                  std::int64_t) -> std::unique_ptr<Transport> {
                               // Answers over the fixture's fetch, the request started last first.
                               log = std::make_shared<FakeTransport::Log>();
                               auto transport = std::make_unique<FakeTransport>(log);
                               transport->answer = [fetch = fetch()](const std::string& name) {
                                   return fetch(name, {});
                               };
                               return transport;
                           });
        Window window;
        window.fetchFirst = product.fetchFirst;
        window.open = [this, open = product.open](std::vector<ObjectRef> objects,
                                                  std::shared_ptr<Spool> spool,
                                                  std::stop_token stop) {
            spools.push_back(spool);
            announced.emplace_back();
            announcedSizes.emplace_back();
            for (const ObjectRef& object : objects) {
                announced.back().push_back(object.name);
                announcedSizes.back().push_back(object.size);
            }
            return std::make_unique<Watched>(
                open(std::move(objects), std::move(spool), std::move(stop)), taking);
        };
        use(std::move(window));
    }
    void empty() {
        std::filesystem::remove_all(root() / "A");
        std::filesystem::remove_all(root() / "B");
        std::filesystem::remove(root() / "active");
        forget();
    }
    // Waits (at most 5 s) until the window has started a transfer beyond the object announced
    // as number from, and every transfer it started has ended.
    void settle(std::size_t from) const {
        for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             std::chrono::steady_clock::now() < limit;
             std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
            const std::scoped_lock lock(log->mutex);
            if (log->requested.size() > from + 1 &&
                log->ended.size() + log->abandoned.size() >= log->requested.size())
                return;
        }
        ADD_FAILURE() << "the window did not settle";
    }

    std::vector<std::vector<std::string>> announced;
    std::vector<std::vector<std::int64_t>> announcedSizes; // of each announced object's body
    std::function<void(std::string_view name)> taking;     // called as the run takes a body
    std::shared_ptr<FakeTransport::Log> log;               // of the last window opened
    std::vector<std::shared_ptr<Spool>> spools;            // of each window opened
};

} // namespace velmora::test
