#include "engine/net/download.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/network.h"
#include "engine/format/digest.h"
#include "engine/store/buffers.h"
#include "engine/store/writer.h"
#include "tests/engine/net/fetched.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/system_store.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Nginx;

void put(const std::filesystem::path& path, std::int64_t size) {
    std::ofstream(path, std::ios::binary) << test::pattern(size, 7);
}

class Download : public ::testing::Test {
  protected:
    void SetUp() override {
        VELMORA_REQUIRE_NGINX();
        server_ = std::make_unique<Nginx>(channelFolder_.path());
        put(server_->files() / "limit", bodyLimit);
        put(server_->files() / "over", bodyLimit + 1);
        put(server_->files() / "small", 1000);
        put(server_->files() / "empty", 0);
        put(server_->files() / "slow", 1 << 20);
        channel_.base = server_->url("/");
        channel_.ca = server_->ca();
    }

    Nginx& server() { return *server_; }
    Channel channel_;

  private:
    test::TempDir channelFolder_;
    std::unique_ptr<Nginx> server_;
};

// The launcher carries its CA bundle as text: no file needs to exist on the player's machine.
TEST_F(Download, trustsACertificateGivenAsTextWithNoFileBehindIt) {
    std::ifstream in(server().ca(), std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Channel channel = channel_;
    channel.ca = std::filesystem::path("/nonexistent/ca.pem");
    channel.caText = pem;
    EXPECT_EQ(1000u, download(channel, "files/small", {}).bytes.size());

    channel.caText = {};
    EXPECT_THROW((void)download(channel, "files/small", {}), NetworkError); // nothing trusted
}

// A bundle given is trusted instead of the system store, not beside it: a server whose root only
// the system trusts is refused when the channel names a bundle of its own, as a file or as the
// text the launcher carries, on both roads the launcher fetches by.
TEST_F(Download, trustsAGivenBundleAloneNotTheSystemStoreBesideIt) {
    const test::SystemStore store({server().ca()});
    VELMORA_REQUIRE_SYSTEM_STORE(store);
    const test::TempDir dir;
    const std::filesystem::path other = test::authority(dir.path(), "Another CA");
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> ca;
        std::string caText;
        bool accepted;
    };
    const Case cases[] = {
        {"no bundle: the system store", std::nullopt, "", true},
        {"another root's file", other, "", false},
        {"another root as text", std::nullopt, test::slurp(other), false},
        {"the server's root as text", std::nullopt, test::slurp(server().ca()), true},
    };
    for (const test::Road road : {test::Road::download, test::Road::window})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(test::nameOf(road)) + ", " + c.name);
            Channel channel = channel_;
            channel.ca = c.ca;
            channel.caText = c.caText;
            try {
                EXPECT_EQ(test::fetched(road, channel, "files/small").size(), 1000U);
                EXPECT_TRUE(c.accepted);
            } catch (const NetworkError& error) {
                EXPECT_FALSE(c.accepted) << error.what();
                EXPECT_EQ(error.code(), CURLE_PEER_FAILED_VERIFICATION) << error.what();
            }
        }
}

TEST_F(Download, returnsWholeBodiesUpToOneChunk) {
    struct Case {
        const char* name;
        std::int64_t size;
    };
    for (const Case& c : {Case{"files/limit", bodyLimit}, Case{"unsized/limit", bodyLimit},
                          Case{"files/small", 1000}, Case{"files/empty", 0}}) {
        SCOPED_TRACE(c.name);
        const Body body = download(channel_, c.name, {});
        EXPECT_EQ(text(body.bytes), test::pattern(c.size, 7));
        // Taken as the pieces arrived, it is the digest of the whole.
        EXPECT_EQ(body.digest, digest(bytes(test::pattern(c.size, 7))));
    }
}

TEST_F(Download, aChunkReceivedDuringAnUpdateTakesTheMemoryOfOneTheWriterFinished) {
    // The bodies' memory goes round within a run instead of going back to the C library's heaps,
    // also for a body whose length the server does not announce: it does not grow by
    // reallocation.
    for (const char* name : {"files/limit", "unsized/limit"}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        auto target = std::make_shared<Target>();
        target->out.reset(::open((dir / "file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        target->path = dir / "file";
        const Buffers::Reuse reuse(Buffers::chunks());
        Bytes written = Buffers::chunks().take(static_cast<std::size_t>(chunkSize));
        written.assign(static_cast<std::size_t>(chunkSize), std::byte{'w'});
        const std::byte* memory = written.data();
        {
            Writer writer(chunkSize, dir.path());
            writer.write(target, 0, std::move(written));
            (void)writer.finish();
        }
        EXPECT_EQ(Buffers::chunks().held(), 1u);
        const Body body = download(channel_, name, {});
        EXPECT_EQ(body.bytes.data(), memory);
        EXPECT_EQ(text(body.bytes), test::pattern(bodyLimit, 7));
        EXPECT_EQ(Buffers::chunks().held(), 0u);
    }
}

TEST_F(Download, refusesAnswersOtherThanAPlainOk) {
    for (const char* name : {"files/missing", "moved/small", "files/over", "unsized/over"}) {
        SCOPED_TRACE(name);
        try {
            (void)download(channel_, name, {});
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), Failure::offline);
        }
    }
    // The redirect was not followed.
    EXPECT_EQ(server().requests("/files/small"), 0);
}

TEST_F(Download, reportsFailedTransfersWithCurlsCode) {
    // Accepts connections in the kernel's backlog and never answers the TLS handshake.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int silentPort = ntohs(address.sin_port);

    // A port nobody listens on: bound, then closed again.
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in closedAddress{};
    closedAddress.sin_family = AF_INET;
    closedAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&closedAddress), sizeof closedAddress), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&closedAddress), &length), 0);
    const int closedPort = ntohs(closedAddress.sin_port);
    ::close(closed);

    struct Case {
        const char* name;
        Channel channel;
        int code;
    };
    const Case cases[] = {
        {"untrusted certificate",
         {server().url("/"), std::nullopt, 30s},
         CURLE_PEER_FAILED_VERIFICATION},
        {"refused connection",
         {"https://127.0.0.1:" + std::to_string(closedPort) + "/", server().ca(), 30s},
         CURLE_COULDNT_CONNECT},
        {"silent server",
         {"https://127.0.0.1:" + std::to_string(silentPort) + "/", server().ca(), 1s},
         CURLE_OPERATION_TIMEDOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)download(c.channel, "files/small", {});
            ADD_FAILURE() << "accepted";
        } catch (const NetworkError& error) {
            EXPECT_EQ(error.code(), c.code) << error.what();
            EXPECT_STRNE(error.what(), "");
        }
    }
    ::close(silent);
}

TEST_F(Download, stopsATransferUnderWay) {
    // 1 MiB at 16 KiB/s: a minute unless the stop reaches the transfer.
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    EXPECT_THROW((void)download(channel_, "drip/slow", stop.get_token()), Cancelled);
}

TEST_F(Download, askedAfterAStopRequestsNothing) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW((void)download(channel_, "files/small", stop.get_token()), Cancelled);
    EXPECT_EQ(server().requests("/files/small"), 0);
}

TEST_F(Download, asksTheServerEveryTimeOverOneConnection) {
    EXPECT_EQ(download(channel_, "files/small", {}).bytes.size(), 1000U);
    EXPECT_EQ(download(channel_, "files/small", {}).bytes.size(), 1000U);
    const auto log = server().log();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0].path, "/files/small");
    EXPECT_EQ(log[1].path, "/files/small");
    EXPECT_EQ(log[0].connection, log[1].connection);
}

// The manifest may come compressed (gzip from nginx's gzip_static, zstd from a CDN), and its
// limit is the decoded body's: one that decodes past a chunk is cut off there, however small it
// came. The chunks are asked for as they are, so a server's compressed copy of one never serves.
TEST(CompressedManifest, isDecodedWithinTheLimitOfABodyOnBothRoads) {
    VELMORA_REQUIRE_NGINX();
    const test::TempDir channelFolder;
    // One folder a case, each holding current.vlm (or the object) and its encoded copy.
    const Nginx server(
        channelFolder.path(),
        "location /gzip/ { alias @FILES@/gzip/; gzip_static on; }\n"
        "location /gzipped/ { alias @FILES@/gzipped/; gzip_static always; }\n"
        "location /zstd/ { alias @FILES@/zstd/; add_header Content-Encoding zstd; }\n");
    const std::string manifest = test::pattern(300'000, 3) + std::string(200'000, 'm');
    const auto put = [&](const std::string& folder, const std::string& name,
                         const std::string& content, const char* encoder) {
        const std::filesystem::path dir = server.files() / folder;
        std::filesystem::create_directories(dir / "objects");
        std::ofstream(dir / name, std::ios::binary) << content;
        const std::string path = (dir / name).string();
        if (std::string_view(encoder) == "gzip")
            (void)test::execute({"gzip", "-k", "-9", path});
        if (std::string_view(encoder) == "zstd") { // served under the plain name, told as zstd
            (void)test::execute({"zstd", "-q", "-19", path, "-o", path + ".zst"});
            std::filesystem::rename(path + ".zst", path);
        }
    };
    put("gzip", "current.vlm", manifest, "gzip");
    put("gzip", "objects/chunk", manifest, "gzip");
    put("gzipped", "current.vlm", std::string(static_cast<std::size_t>(bodyLimit), '\0'), "gzip");
    put("gzipped/over", "current.vlm", std::string(static_cast<std::size_t>(bodyLimit) + 1, '\0'),
        "gzip");
    put("zstd", "current.vlm", manifest, "zstd");
    put("zstd/over", "current.vlm", std::string(64 << 20, '\0'), "zstd");

    struct Case {
        const char* name;
        std::string folder;
        std::string object;
        std::int64_t size; // decoded; -1 for a refused body
        bool compressed;   // fewer bytes came than the body holds
    };
    const Case cases[] = {
        {"gzip, as the client asks", "gzip/", "current.vlm", 500'000, true},
        {"a chunk's gzip copy is not asked for", "gzip/", "objects/chunk", 500'000, false},
        {"gzip decoding to a chunk", "gzipped/", "current.vlm", bodyLimit, true},
        {"gzip decoding to a chunk and a byte", "gzipped/over/", "current.vlm", -1, true},
        {"zstd", "zstd/", "current.vlm", 500'000, true},
        {"zstd decoding to 64 MiB", "zstd/over/", "current.vlm", -1, true},
    };
    for (const test::Road road : {test::Road::download, test::Road::window})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(test::nameOf(road)) + ", " + c.name);
            const auto before = server.log().size();
            try {
                const Channel channel{server.url("/" + c.folder), server.ca(), 30s};
                const Bytes body = test::fetched(road, channel, c.object);
                EXPECT_EQ(static_cast<std::int64_t>(body.size()), c.size);
                if (c.size == 500'000) {
                    EXPECT_EQ(text(body), manifest);
                }
            } catch (const Failure& failure) {
                EXPECT_EQ(c.size, -1);
                EXPECT_EQ(failure.kind(), Failure::offline);
            }
            const auto log = server.log();
            ASSERT_EQ(log.size(), before + 1);
            if (c.size > 0) {
                EXPECT_EQ(log.back().bytes < c.size, c.compressed) << log.back().bytes;
            }
        }
}

} // namespace
} // namespace velmora
