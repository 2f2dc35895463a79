#include "failure.h"
#include "fixtures.h"
#include "store.h"
#include "updater.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A small tmpfs mounted for as long as the object lives, so that a write can meet a full volume
// for real. Only root may mount.
class Tmpfs {
  public:
    explicit Tmpfs(std::string_view size) {
        if (::geteuid() != 0) {
            reason_ = "needs root to mount a tmpfs";
            return;
        }
        fs::create_directory(mount_);
        const std::string mount = "mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" +
                                  mount_.string() + "' 2>/dev/null";
        if (std::system(mount.c_str()) != 0) {
            reason_ = "cannot mount a tmpfs here";
            return;
        }
        mounted_ = true;
    }
    ~Tmpfs() {
        if (mounted_)
            (void)std::system(("umount '" + mount_.string() + "'").c_str());
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::string& reason() const { return reason_; }
    [[nodiscard]] const fs::path& path() const { return mount_; }

    // Writes a file until the volume is full.
    void fill() const {
        const int fd = ::open((mount_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }

  private:
    test::TempDir dir_;
    fs::path mount_ = dir_ / "mnt";
    bool mounted_ = false;
    std::string reason_;
};

TEST(NoSpace, aFullVolumeAtAnyWriteIsTheNoSpaceFailure) {
    enum class Full { fromTheStart, atTheChunk, beforeTheSwitch };
    struct Case {
        const char* name;
        Full full;
    };
    const Case cases[] = {
        {"the staging file", Full::fromTheStart},
        {"a chunk", Full::atTheChunk},
        {"the record", Full::beforeTheSwitch},
    };
    const test::TempDir outside;
    test::write(outside / "verifier", "#!/bin/sh\nexit 0\n", true);
    const test::Signer signer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 256 KiB: the small files fit, the 1 MiB one does not.
        const Tmpfs volume("256k");
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        const std::string big =
            test::pattern(c.full == Full::atTheChunk ? 1024 * 1024 : 20 * 1024, 4);
        std::map<std::string, Bytes> channel;
        nlohmann::json files = nlohmann::json::array();
        for (const auto& [path, content] : std::map<std::string, std::string>{
                 {"Contents/Info.plist", std::string(test::infoPlist)},
                 {"Contents/MacOS/Velmora", "#!/bin/sh\n"},
                 {"Contents/Resources/big", big}}) {
            files.push_back(test::entry(path, content, path == "Contents/MacOS/Velmora"));
            channel["objects/" + digest(bytes(content))] =
                Bytes(bytes(content).begin(), bytes(content).end());
        }
        channel["current.vlm"] = signer.sign(test::body(1, files).dump());

        const fs::path root = volume.path() / "data";
        // The volume is never asked: the writes themselves must notice that it is full.
        const std::shared_ptr<Updater> updater = Updater::create(
            root, signer.publicKey(),
            [&](std::string_view name, std::stop_token) { return channel.at(std::string(name)); },
            outside / "verifier", [](const fs::path&) { return std::optional<std::int64_t>(); });
        updater->progress = [&](Phase phase, std::int64_t done, std::int64_t total,
                                std::string_view) {
            if (c.full == Full::beforeTheSwitch && phase == Phase::verifying && done == total)
                volume.fill();
        };
        if (c.full == Full::fromTheStart)
            volume.fill();
        EXPECT_EQ(test::failureOf([&] { (void)updater->update(); }), Failure::noSpace);
        EXPECT_FALSE(fs::exists(root / "active"));
        EXPECT_FALSE(fs::exists(root / ".active.tmp"));
    }
}

} // namespace
} // namespace velmora
