#pragma once

#include "engine/net/spool.h"
#include "engine/net/transfers.h"
#include "tests/engine/update.h"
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

// The Update fixture whose Updater may have a window of transfers over a fake transport that
// answers from the fixture's channel, out of order.
class WindowedUpdate : public Update {
  protected:
    // The Updater made anew with a window of connections over a fake transport. fetchFirst: as
    // the window's (false for one that keeps a limit); memory: the bytes of bodies it holds in
    // memory, the others going to the run's spool.
    void open(int connections, bool fetchFirst = true,
              std::int64_t memory = Transfers::defaultMemory) {
        Window window;
        window.fetchFirst = fetchFirst;
        window.open = [this, connections, memory](std::vector<ObjectRef> objects,
                                                  std::shared_ptr<Spool> spool,
                                                  std::stop_token stop) {
            spools.push_back(spool);
            announced.emplace_back();
            announcedSizes.emplace_back();
            for (const ObjectRef& object : objects) {
                announced.back().push_back(object.name);
                announcedSizes.back().push_back(object.size);
            }
            Transfers::Settings settings;
            settings.connections = connections;
            settings.spool = std::move(spool);
            settings.memory = memory;
            // Answers over the fixture's fetch, the request started last first.
            log = std::make_shared<FakeTransport::Log>();
            auto transport = std::make_unique<FakeTransport>(log);
            transport->answer = [fetch = fetch()](const std::string& name) {
                return fetch(name, {});
            };
            auto transfers = std::make_shared<Transfers>(std::move(transport), std::move(objects),
                                                         settings, std::move(stop));
            Opened opened;
            // As the launcher's window has it: the run takes each body as it arrived, and fetch
            // is the same taken into memory.
            opened.receive = [this, transfers](std::string_view name, std::stop_token token) {
                if (taking)
                    taking(name);
                return transfers->receive(name, std::move(token));
            };
            opened.fetch = [receive = opened.receive](std::string_view name,
                                                      std::stop_token token) {
                return receive(name, std::move(token)).take();
            };
            opened.untaken = [transfers] { return transfers->untaken(); };
            return opened;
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
