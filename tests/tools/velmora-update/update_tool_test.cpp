#include "fixtures.h"
#include "nginx.h"
#include "record.h"
#include "store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Nginx;

using test::infoPlist;
struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;

    [[nodiscard]] std::vector<std::string> lines() const {
        std::vector<std::string> all;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        return all;
    }
};

// Runs a program to its end, at most two minutes, collecting its output; onLine sees each line
// of its standard error as it comes, with the program's pid.
Result run(const std::vector<std::string>& arguments,
           const std::function<void(const std::string& line, pid_t pid)>& onLine = {}) {
    std::array<int, 2> out{}, err{};
    if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), arguments[0]);

    Result result;
    std::string pending;
    std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    int open = 2;
    while (open > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << arguments[0] << " ran for more than two minutes";
            break;
        }
        if (::poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            std::array<char, 65536> buffer{};
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
            (i == 0 ? result.out : result.err) += piece;
            if (i == 1 && onLine) {
                pending += piece;
                for (std::size_t end = pending.find('\n'); end != std::string::npos;
                     end = pending.find('\n')) {
                    onLine(pending.substr(0, end), pid);
                    pending.erase(0, end + 1);
                }
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
    return info.st_mode & 07777;
}

// Every entry below a folder with its kind, size and modification time: equal snapshots mean
// nothing was written.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        entries[entry.path().string()] =
            std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }
    return entries;
}

std::string chunkName(std::string_view content, std::int64_t index) {
    return digest(bytes(content.substr(static_cast<std::size_t>(index * chunkSize),
                                       static_cast<std::size_t>(chunkSize))));
}

// A publisher with its key, a game bundle it edits between builds, and a channel folder that
// velmora-publish fills; the server is started by the test that needs one.
class Tool : public ::testing::Test {
  protected:
    void SetUp() override {
        VELMORA_REQUIRE_NGINX();
        signer_.save(folder_ / "publisher.pem");
        // Surrounding whitespace, as an editor leaves it, is no part of the key.
        test::write(keyFile(), "  " + signer_.publicText() + "\r\n\n");
        app["Contents/Info.plist"] = {std::string(infoPlist), false};
        app["Contents/MacOS/Velmora"] = {"#!/bin/sh\nexit 0\n", true};
        app["Contents/Resources/notes.txt"] = {"the theatre at night\n", false};
        app["Contents/Resources/world.pak"] = {test::pattern(chunkSize + 65536, 1), false};
        fs::create_directories(channel());
    }

    [[nodiscard]] fs::path root() const { return folder_ / "data"; }
    [[nodiscard]] fs::path channel() const { return folder_ / "channel"; }
    [[nodiscard]] fs::path keyFile() const { return folder_ / "publisher.txt"; }
    [[nodiscard]] fs::path bundle(char slot) const {
        return root() / std::string(1, slot) / "Velmora.app";
    }
    std::string& world() { return app["Contents/Resources/world.pak"].first; }
    [[nodiscard]] Bytes sign(std::string_view body) const { return signer_.sign(body); }

    Nginx& server(std::string extra = {}) {
        if (!server_)
            server_ = std::make_unique<Nginx>(channel(), std::move(extra));
        return *server_;
    }

    // Writes the bundle as app holds it and publishes it as build.
    void publish(std::int64_t build) {
        const fs::path folder = folder_ / "Velmora.app";
        fs::remove_all(folder);
        for (const auto& [path, file] : app)
            test::write(folder / path, file.first, file.second);
        const Result published =
            run({VELMORA_PUBLISH, "build", "--key", (folder_ / "publisher.pem").string(),
                 "--build", std::to_string(build), folder.string(), channel().string()});
        ASSERT_EQ(published.status, 0) << published.err;
    }

    Result update(std::vector<std::string> extra = {},
                  const std::function<void(const std::string&, pid_t)>& onLine = {}) {
        std::vector<std::string> arguments{
            VELMORA_UPDATE, "--root",     root().string(),      "--key",
            keyFile().string(),  "--codesign", VELMORA_CODESIGN};
        if (std::find(extra.begin(), extra.end(), "--channel") == extra.end())
            extra.insert(extra.end(), {"--channel", server().base(), "--ca", server().ca()});
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return run(arguments, onLine);
    }

    [[nodiscard]] Bytes published() const { return load(channel() / "current.vlm"); }
    [[nodiscard]] Bytes record() const { return load(root() / "active"); }
    // "active" as it names slot with the manifest published now.
    [[nodiscard]] Bytes recordOf(char slot) const {
        return Record{std::string(1, slot), published()}.encode();
    }

    // Objects asked of the channel since the last call, by name.
    std::vector<std::string> objectsFetched() {
        std::vector<std::string> names;
        const auto log = server().log();
        for (std::size_t i = seen_; i < log.size(); ++i)
            if (log[i].path.starts_with("/macos/objects/"))
                names.push_back(log[i].path.substr(std::string_view("/macos/objects/").size()));
        seen_ = log.size();
        return names;
    }

    std::map<std::string, std::pair<std::string, bool>> app; // path: content, executable

  private:
    test::TempDir folder_;
    test::Signer signer_;
    std::unique_ptr<Nginx> server_;
    std::size_t seen_ = 0;
};

TEST_F(Tool, installsEachBuildIntoTheOtherSlot) {
    for (const auto& [build, slot] : {std::pair{1, 'A'}, {2, 'B'}, {3, 'A'}}) {
        SCOPED_TRACE(build);
        app["Contents/Resources/notes.txt"].first = "build " + std::to_string(build) + "\n";
        publish(build);
        const Result result = update();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, bundle(slot).string() + "\n");
        EXPECT_EQ(record(), recordOf(slot));
        for (const auto& [path, file] : app) {
            SCOPED_TRACE(path);
            EXPECT_EQ(contents(bundle(slot) / path), file.first);
            EXPECT_EQ(mode(bundle(slot) / path), file.second ? 0755U : 0644U);
        }
        // Not a terminal: one line per report, "PHASE DONE TOTAL FILENAME".
        const std::vector<std::string> lines = result.lines();
        ASSERT_FALSE(lines.empty());
        std::size_t total = 0;
        for (const auto& [path, file] : app)
            total += file.first.size();
        const std::string of = " " + std::to_string(total) + " ";
        for (const std::string& line : lines)
            EXPECT_TRUE((line.starts_with("installing ") || line.starts_with("verifying ")) &&
                        line.find(of) != std::string::npos)
                << line;
        EXPECT_TRUE(lines.back().starts_with("verifying" + of + std::to_string(total) + " "))
            << lines.back();
    }
}

TEST_F(Tool, theInstalledBuildIsOnlyChecked) {
    publish(1);
    ASSERT_EQ(update().status, 0);
    (void)objectsFetched();
    const auto before = snapshot(root());

    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline);
        const Result result =
            update(offline ? std::vector<std::string>{"--offline"} : std::vector<std::string>{});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, bundle('A').string() + "\n");
        for (const std::string& line : result.lines())
            EXPECT_TRUE(line.starts_with("checking ")) << line;
        EXPECT_EQ(snapshot(root()), before);
        EXPECT_TRUE(objectsFetched().empty());
    }
}

TEST_F(Tool, repairsADamagedFileWithOnlyItsDamagedChunk) {
    publish(1);
    ASSERT_EQ(update().status, 0);
    (void)objectsFetched();
    {
        std::fstream file(bundle('A') / "Contents/Resources/world.pak",
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(chunkSize + 10);
        file.put(static_cast<char>(world()[chunkSize + 10] ^ 1));
    }

    const Result result = update();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, bundle('B').string() + "\n");
    EXPECT_EQ(objectsFetched(), std::vector<std::string>{chunkName(world(), 1)});
    EXPECT_EQ(contents(bundle('B') / "Contents/Resources/world.pak"), world());
    EXPECT_EQ(record(), recordOf('B'));
}

TEST_F(Tool, refusesABuildThatIsNotNewer) {
    struct Case {
        const char* name;
        std::int64_t build;
    };
    for (const Case& c : {Case{"lower build", 1}, Case{"same build, other bytes", 2}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        publish(2);
        ASSERT_EQ(update().status, 0);
        const auto before = snapshot(root());

        app["Contents/Resources/notes.txt"].first = c.name;
        publish(c.build);
        const Result result = update();
        EXPECT_EQ(result.status, 3) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.lines().back(), "error: Game data could not be verified. Please retry.");
        EXPECT_EQ(snapshot(root()), before);
    }
}

TEST_F(Tool, resumesAfterAnInterruptFetchingOnlyWhatIsMissing) {
    publish(1);
    // The second chunk of world.pak trickles, so the interrupt finds its transfer under way.
    const std::string slow = chunkName(world(), 1);
    server("location = /slow/objects/" + slow + " { alias @CHANNEL@/objects/" + slow +
           "; limit_rate 1k; }\n location /slow/ { alias @CHANNEL@/; }");
    // world.pak's second report comes after its first chunk, just before the slow download.
    int reports = 0;
    bool interrupted = false;
    const Result stopped = update({"--channel", server().url("/slow/"), "--ca", server().ca()},
                                  [&](const std::string& line, pid_t pid) {
                                      if (line.starts_with("installing ") &&
                                          line.ends_with(" world.pak") && ++reports == 2) {
                                          interrupted = true;
                                          ::kill(pid, SIGINT);
                                      }
                                  });
    ASSERT_TRUE(interrupted) << stopped.err;
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_EQ(stopped.lines().back(), "Stopped.");
    EXPECT_FALSE(fs::exists(root() / "active"));
    EXPECT_EQ(load(root() / "A" / "staging.vlm"), published());

    const Result resumed = update();
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(objectsFetched(), std::vector<std::string>{slow});
    EXPECT_EQ(contents(bundle('A') / "Contents/Resources/world.pak"), world());
}

TEST_F(Tool, aNewBuildReusesUnchangedChunksAndEmptiesTheOldSlot) {
    publish(1);
    ASSERT_EQ(update().status, 0);
    (void)objectsFetched();

    // Build 2 changes the second chunk of world.pak only: into B, with one download.
    world()[chunkSize + 1] ^= 1;
    publish(2);
    ASSERT_EQ(update().status, 0);
    EXPECT_EQ(objectsFetched(), std::vector<std::string>{chunkName(world(), 1)});

    // Build 3 changes the first chunk: A is emptied of build 1 (and of what it gathered), and
    // all else comes from B.
    test::write(bundle('A') / "Contents/Resources/stray", "not in any build");
    world()[1] ^= 1;
    publish(3);
    const Result result = update();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(objectsFetched(), std::vector<std::string>{chunkName(world(), 0)});
    EXPECT_FALSE(fs::exists(bundle('A') / "Contents/Resources/stray"));
    EXPECT_EQ(contents(bundle('A') / "Contents/Resources/world.pak"), world());
}

TEST_F(Tool, refusesABadChunkAndKeepsTheChunksBeforeIt) {
    publish(1);
    const fs::path object = channel() / "objects" / chunkName(world(), 1);
    const std::string good = contents(object);
    struct Case {
        const char* name;
        std::string chunk;
    };
    const Case cases[] = {
        {"one byte short", good.substr(1)},
        {"one byte altered",
         good.substr(0, 100) + static_cast<char>(good[100] ^ 1) + good.substr(101)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
        std::ofstream(object, std::ios::binary | std::ios::trunc) << c.chunk;

        const Result result = update();
        EXPECT_EQ(result.status, 3) << result.err;
        EXPECT_FALSE(fs::exists(root() / "active"));
        EXPECT_EQ(contents(bundle('A') / "Contents/Resources/world.pak"),
                  world().substr(0, chunkSize));
    }
}

TEST_F(Tool, stopsWhenTheVolumeIsFull) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs for the data folder needs root";
    fs::create_directories(root());
    if (::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=40m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{root()};

    // 40 MiB cannot hold a chunk of 8 MiB and the 64 MiB margin.
    publish(1);
    const Result result = update();
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_EQ(result.lines().back(), "error: Free up space on your Mac and try again.");
    EXPECT_FALSE(fs::exists(root() / "active"));
}

TEST_F(Tool, aChannelWithDotSegmentsIsTheChannelTheyLeadTo) {
    publish(1);
    for (const char* path :
         {"/macos/./", "/files/../macos/", "/macos/objects/..", "/x/y/../../macos"}) {
        SCOPED_TRACE(path);
        fs::remove_all(root());
        const Result result = update({"--channel", server().url(path), "--ca", server().ca()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, bundle('A').string() + "\n");
        EXPECT_EQ(record(), recordOf('A'));
    }
}

TEST_F(Tool, exitsWithTheStatusOfEachKindOfError) {
    publish(1);
    const Nginx& nginx = server();
    test::write(nginx.files() / "empty" / "current.vlm", "");
    // Signed with the publisher's key, but not JSON.
    test::write(nginx.files() / "garbled" / "current.vlm", text(sign("{\"build\": ")));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string line;
    };
    const std::string closed = "https://127.0.0.1:1/";
    const Case cases[] = {
        {"nothing published",
         {"--channel", nginx.url("/files/"), "--ca", nginx.ca()},
         6,
         "error: Check your internet connection and try again."},
        {"empty manifest",
         {"--channel", nginx.url("/files/empty/"), "--ca", nginx.ca()},
         3,
         "error: Game data could not be verified. Please retry."},
        {"undecodable manifest",
         {"--channel", nginx.url("/files/garbled/"), "--ca", nginx.ca()},
         9,
         "error: Game data could not be verified. Please retry."},
        {"untrusted server",
         {"--channel", nginx.base()},
         8,
         "error: Check your internet connection and try again."},
        {"refused connection",
         {"--channel", closed},
         8,
         "error: Check your internet connection and try again."},
        {"nothing installed, offline",
         {"--offline", "--uk"},
         6,
         "error: Перевірте з’єднання з інтернетом і повторіть спробу."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = update(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        ASSERT_FALSE(result.lines().empty());
        EXPECT_EQ(result.lines().back(), c.line);
    }

    // Another holder of the data folder's lock.
    const int lock = ::open((root() / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const Result busy = update();
    ::close(lock);
    EXPECT_EQ(busy.status, 7) << busy.err;
    EXPECT_EQ(busy.lines().back(), "error: Close the other launcher first.");

    struct Key {
        const char* name;
        std::string content;
        int status;
    };
    const Key keys[] = {
        {"not base64", "not base64!", 3},
        // The platform's read error, as the window has it.
        {"not UTF-8", "\xff" + test::Signer().publicText(), 1},
    };
    for (const Key& k : keys) {
        SCOPED_TRACE(k.name);
        test::write(keyFile(), k.content);
        EXPECT_EQ(update().status, k.status);
    }
}

TEST_F(Tool, answersWrongUsageWithStatus2) {
    const std::vector<std::vector<std::string>> cases{
        {"--root", "r", "--key", "k", "--channel", "http://127.0.0.1/macos/"},
        {"--root", "r", "--key", "k", "--channel", "ftp://127.0.0.1/macos/"},
        {"--key", "k", "--channel", "https://127.0.0.1/macos/"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--timeout", "0"},
        {"--root", "r", "--key", "k", "--channel", "https://h/", "--colour"},
        {"--root", "r", "--key", "k", "--channel", "https://h/macos/?build=2"},
        {"--root", "r", "--key", "k", "--channel", "https://h/macos/#current"},
        {"--root", "r", "--key", "k", "--channel", "https://h:port/macos/"},
    };
    for (const auto& arguments : cases) {
        std::vector<std::string> command{VELMORA_UPDATE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        SCOPED_TRACE(arguments.back());
        const Result result = run(command);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("Usage: velmora-update"), std::string::npos);
    }
    const Result help = run({VELMORA_UPDATE, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--channel URL"), std::string::npos);
    const Result version = run({VELMORA_UPDATE, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "velmora-update 1.0\n");
}

} // namespace
} // namespace velmora
