#pragma once

#include "bytes.h"
#include "cancelled.h"
#include "failure.h"
#include "fixtures.h"
#include "store.h"
#include "updater.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace velmora::test {

// The game's Info.plist, as the verifier and the running-game scan expect it.
inline constexpr std::string_view infoPlist =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleExecutable</key>
    <string>Velmora</string>
    <key>CFBundleIdentifier</key>
    <string>com.velmora.game</string>
</dict>
</plist>
)";

// An update channel in memory: a signed build of three files, and a fetch that serves it. The
// fetch of one chosen name can be held until the test releases it, so that a run can be caught
// in the middle of a download.
class MemoryChannel {
  public:
    explicit MemoryChannel(const Signer& signer) : state_(std::make_shared<State>()) {
        const std::string data = pattern(1000, 7);
        const nlohmann::json files = {entry("Contents/Info.plist", infoPlist),
                                      entry("Contents/MacOS/Velmora", executable, true),
                                      entry("Contents/Resources/data.bin", data)};
        const Bytes manifest = signer.sign(body(1, files).dump());
        state_->files["current.vlm"] = manifest;
        for (const std::string_view content : {infoPlist, executable, std::string_view(data)})
            state_->files["objects/" + digest(bytes(content))] =
                Bytes(bytes(content).begin(), bytes(content).end());
        dataDigest = digest(bytes(data));
    }

    [[nodiscard]] Bytes manifest() const {
        const std::scoped_lock lock(state_->mutex);
        return state_->files.at("current.vlm");
    }

    static constexpr std::string_view executable = "#!/bin/sh\nexit 0\n";
    std::string dataDigest; // the chunk of the last file: "objects/" + dataDigest

    // From now on, a fetch of name waits until release() (or until its stop is requested).
    void hold(const std::string& name) {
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
    // Whether a fetch is waiting on hold() now.
    [[nodiscard]] bool waiting() const {
        const std::scoped_lock lock(state_->mutex);
        return state_->waiting;
    }
    [[nodiscard]] int calls(const std::string& name) const {
        const std::scoped_lock lock(state_->mutex);
        const auto it = state_->calls.find(name);
        return it == state_->calls.end() ? 0 : it->second;
    }

    // Unknown names are refused as the real channel refuses a 404.
    [[nodiscard]] Updater::Fetch fetch() const {
        return [state = state_](std::string_view name, std::stop_token stop) -> Bytes {
            std::unique_lock lock(state->mutex);
            ++state->calls[std::string(name)];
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
            return it->second;
        };
    }

  private:
    // Shared with the fetch, which a detached run may still hold after the test's objects end.
    struct State {
        mutable std::mutex mutex;
        std::condition_variable_any changed;
        std::map<std::string, Bytes> files;
        std::map<std::string, int> calls;
        std::string held;
        bool waiting = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace velmora::test
