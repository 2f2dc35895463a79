#pragma once

#include "engine/base/posix.h"
#include "engine/format/crypto.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// velmora-publish run with args to its end.
[[nodiscard]] inline Ran publish(std::vector<std::string> args) {
    args.insert(args.begin(), VELMORA_PUBLISH);
    return execute(args);
}

// The names of the entries in folder; none when there is no folder.
[[nodiscard]] inline std::set<std::string> listing(const std::filesystem::path& folder) {
    std::set<std::string> names;
    if (std::filesystem::exists(folder))
        for (const std::filesystem::directory_entry& entry :
             std::filesystem::directory_iterator(folder))
            names.insert(entry.path().filename().string());
    return names;
}

// A publisher's key, and the places of a bundle and of the channel it is published into; each
// test writes the bundle it publishes.
class Publish : public ::testing::Test {
  protected:
    TempDir dir;
    Signer signer;
    std::filesystem::path key = dir / "key.pem";
    std::filesystem::path app = dir / "Velmora.app";
    std::filesystem::path channel = dir / "channel";

    void SetUp() override { signer.save(key); }

    // velmora-publish build of app into channel as build number, with extra options.
    Ran build(std::int64_t number, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"build", "--key", key.string(), "--build",
                                         std::to_string(number)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(app.string());
        args.push_back(channel.string());
        return publish(args);
    }

    // Makes app anew, the game with data as Contents/Resources/data, and publishes it as build
    // number into a channel made anew; whether the publisher succeeded.
    [[nodiscard]] bool fresh(std::int64_t number, std::string_view data) {
        std::filesystem::remove_all(app);
        std::filesystem::remove_all(channel);
        write(app, game());
        write(app / "Contents/Resources/data", data);
        return build(number).status == 0;
    }

    // The manifest the channel serves, checked with the publisher's key.
    [[nodiscard]] Manifest current() const {
        return Manifest::parse(load(channel / manifestName), PublicKey(signer.publicKey()));
    }
};

} // namespace velmora::test
