#pragma once

#include "engine/base/bytes.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/format/digest.h"
#include "engine/format/names.h"
#include "engine/update/updater.h"
#include "tests/support/fixtures.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::test {

// An update channel in memory serving one signed build, chunked as the publisher chunks it. A
// test can hold the fetch of one name until it releases it, to catch a run mid-download, or make
// every fetch fail.
class FakeChannel {
  public:
    FakeChannel(const Signer& signer, const std::vector<File>& files)
        : state_(std::make_shared<State>()) {
        publish(state_->files, signer, 1, files);
    }

    // The signed manifest it serves as manifestName.
    [[nodiscard]] Bytes manifest() const {
        const std::scoped_lock lock(state_->mutex);
        return state_->files.at(std::string(manifestName));
    }

    // Serves build, made of files and signed by signer, in place of what it served: the
    // channel of a publisher who has published an update.
    void serve(const Signer& signer, std::int64_t build, const std::vector<File>& files) {
        const std::scoped_lock lock(state_->mutex);
        state_->files.clear();
        publish(state_->files, signer, build, files);
    }

    // The name of the first chunk of content, as the channel serves it.
    static std::string object(std::string_view content) {
        return velmora::objectName(
            digest(bytes(content.substr(0, static_cast<std::size_t>(chunkSize)))));
    }

    // From now on a fetch of name waits until release() or its stop.
    void hold(std::string_view name) {
        const std::scoped_lock lock(state_->mutex);
        state_->held = name;
    }
    void release() {
        {
            const std::scoped_lock lock(state_->mutex);
            state_->held.clear();
        }
        state_->changed.notify_all();
    }
    // From now on every fetch throws error.
    void fail(std::exception_ptr error) {
        const std::scoped_lock lock(state_->mutex);
        state_->error = std::move(error);
    }
    [[nodiscard]] bool waiting() const {
        const std::scoped_lock lock(state_->mutex);
        return state_->waiting;
    }
    [[nodiscard]] int calls(std::string_view name) const {
        const std::scoped_lock lock(state_->mutex);
        const auto it = state_->calls.find(std::string(name));
        return it == state_->calls.end() ? 0 : it->second;
    }

    [[nodiscard]] Fetch fetch() const {
        return [state = state_](std::string_view name, std::stop_token stop) -> Body {
            std::unique_lock lock(state->mutex);
            ++state->calls[std::string(name)];
            if (state->error)
                std::rethrow_exception(state->error);
            if (state->held == name) {
                state->waiting = true;
                const bool released = state->changed.wait_for(lock, stop, std::chrono::seconds(30),
                                                              [&] { return state->held != name; });
                state->waiting = false;
                if (stop.stop_requested())
                    throw Cancelled();
                if (!released)
                    throw std::runtime_error("the test never released " + std::string(name));
            }
            const auto it = state->files.find(std::string(name));
            if (it == state->files.end())
                throw Failure(Failure::offline);
            return Body(it->second);
        };
    }

  private:
    // Shared with the fetch, which an engine thread may still hold after the test's objects end.
    struct State {
        mutable std::mutex mutex;
        std::condition_variable_any changed;
        Objects files;
        std::map<std::string, int> calls;
        std::string held;
        std::exception_ptr error;
        bool waiting = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace velmora::test
