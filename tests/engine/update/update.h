#pragma once

#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/format/digest.h"
#include "engine/format/names.h"
#include "engine/format/record.h"
#include "engine/update/updater.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::test {

// A progress report as the Updater gives it: phase, bytes done and total, the file's name.
using Report = std::tuple<Phase, std::int64_t, std::int64_t, std::string>;

// A data folder, a fake channel held in memory, and an Updater over both whose verifier always
// agrees (the code signature has its own tests); validation still proves every file and chunk.
class Update : public ::testing::Test {
  protected:
    Update() {
        options_.fetch = [this](std::string_view name, std::stop_token stop) {
            checkpoint(stop);
            asked.emplace_back(name);
            if (before)
                before(name, stop);
            const auto file = channel.find(std::string(name));
            if (file == channel.end())
                throw Failure(Failure::offline);
            return Body(file->second);
        };
        options_.verifier = acceptingVerifier(folder_.path());
        options_.space = [this](const std::filesystem::path& asked) -> std::optional<std::int64_t> {
            spaceAsked = asked;
            return space ? space() : std::nullopt;
        };
        options_.progress = [this](Phase phase, std::int64_t done, std::int64_t total,
                                   std::string_view filename) {
            reports.emplace_back(phase, done, total, std::string(filename));
            if (onReport)
                onReport(phase, done, total);
        };
        updater_ = Updater::create(root(), signer_.publicKey(), options_);
    }

    [[nodiscard]] std::filesystem::path root() const { return folder_ / "data"; }
    [[nodiscard]] PublicKey key() const { return PublicKey(signer_.publicKey()); }
    Updater& updater() { return *updater_; }
    // The fixture's fetch from its channel, as the Updater has it.
    [[nodiscard]] const Fetch& fetch() const { return options_.fetch; }
    // The Updater made anew, with window.
    void use(Window window) {
        options_.window = std::move(window);
        updater_.reset(); // its lock first
        updater_ = Updater::create(root(), signer_.publicKey(), options_);
    }

    // Puts a signed manifest of files and every chunk on the channel; returns the manifest.
    Bytes publish(std::int64_t build, const std::vector<File>& files) {
        return test::publish(channel, signer_, build, files);
    }
    // The same with the chunks' frames, as publishFramed() makes them.
    Bytes publishFramed(std::int64_t build, const std::vector<File>& files) {
        return test::publishFramed(channel, signer_, build, files);
    }
    // Puts body on the channel as its manifest, signed; returns the manifest.
    Bytes publishBody(const nlohmann::json& body) {
        Bytes manifest = signer_.sign(body.dump());
        channel[std::string(manifestName)] = manifest;
        return manifest;
    }

    [[nodiscard]] std::optional<Bytes> record() const {
        if (!std::filesystem::exists(root() / "active"))
            return std::nullopt;
        return load(root() / "active");
    }

    static Bytes recordOf(char letter, const Bytes& manifest) {
        return Record{std::string(1, letter), manifest}.encode();
    }

    [[nodiscard]] std::vector<std::string> objectsAsked() const {
        std::vector<std::string> objects;
        for (const std::string& name : asked)
            if (name.starts_with("objects/"))
                objects.push_back(name);
        return objects;
    }

    [[nodiscard]] std::vector<Report> installing() const {
        std::vector<Report> selected;
        for (const Report& report : reports)
            if (std::get<0>(report) == Phase::installing)
                selected.push_back(report);
        return selected;
    }

    // From now on the fetch of name stops the run, as a player's stop does while that object is
    // on its way: stop is requested and the fetch ends Cancelled.
    void stopAt(std::string name, std::stop_source& stop) {
        before = [name = std::move(name), &stop](std::string_view asked, const std::stop_token&) {
            if (asked == name) {
                stop.request_stop();
                throw Cancelled();
            }
        };
    }

    void forget() {
        asked.clear();
        reports.clear();
    }

    Objects channel;
    std::vector<std::string> asked;
    std::function<void(std::string_view name, std::stop_token stop)> before;
    std::vector<Report> reports;
    std::function<void(Phase, std::int64_t done, std::int64_t total)> onReport;
    // The volume's free bytes as the Updater is told them; no answer when empty.
    std::function<std::optional<std::int64_t>()> space;
    std::filesystem::path spaceAsked;

    const std::vector<File> game = test::game({
        {"Contents/Resources/empty", ""},
        {"Contents/Resources/world.pak", pattern(chunkSize + 1, 1)},
    });
    // Bytes of a build whose first files are game's first two, after Info.plist and after the
    // executable.
    const std::int64_t afterPlist = static_cast<std::int64_t>(game[0].content.size());
    const std::int64_t afterProgram =
        afterPlist + static_cast<std::int64_t>(game[1].content.size());

  private:
    TempDir folder_;
    Signer signer_;
    Updater::Options options_;
    std::shared_ptr<Updater> updater_;
};

} // namespace velmora::test
