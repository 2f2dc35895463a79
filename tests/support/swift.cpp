/*
 * Brings up a small Swift cluster as five child processes kept in pids_ and takes it down again.
 * The constructor goes in dependency order: memcached, then the account, container and object
 * servers, each after its ring is built, and the proxy last, because its settings name memcached's
 * port and it finds the others through the rings. Settings, rings, data and logs all live under
 * folder_, which the destructor removes once the processes are stopped. bucket() talks to the
 * running proxy over HTTP with curl, and the URLs are built from proxyPort_.
 */
#include "tests/support/swift.h"

#include "tests/support/files.h"
#include "tests/support/local.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace velmora::test {

namespace fs = std::filesystem;

namespace {

constexpr char python[] = "/usr/bin/python3";
constexpr char ringBuilder[] = "/usr/bin/swift-ring-builder";
constexpr char memcached[] = "/usr/bin/memcached";
constexpr char s3api[] = "/usr/lib/python3/dist-packages/swift/common/middleware/s3api";

// The servers behind the proxy, each with its ring.
constexpr const char* kinds[] = {"account", "container", "object"};

void put(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The settings of one storage server. kind fills the log name, the pipeline, the app section and
// the egg entry, so "object" gives the pipeline object-server, the section [app:object-server] and
// egg:swift#object; the section must match the pipeline's name. devices is the parent of the
// device's folder, and mount_check is off because that device is a plain folder, which Swift would
// otherwise refuse as not mounted.
std::string server(const fs::path& folder, const char* kind, int port) {
    return "[DEFAULT]\n"
           "devices = " +
           (folder / "node").string() +
           "\n"
           "mount_check = false\n"
           "bind_ip = 127.0.0.1\n"
           "bind_port = " +
           std::to_string(port) +
           "\n"
           "workers = 0\n"
           "swift_dir = " +
           (folder / "etc").string() +
           "\n"
           "log_name = " +
           kind +
           "\n"
           "[pipeline:main]\n"
           "pipeline = " +
           kind +
           "-server\n"
           "[app:" +
           kind +
           "-server]\n"
           "use = egg:swift#" +
           kind + "\n" +
           // The headers a publisher sets on its objects, kept and given back on every answer.
           (std::string_view(kind) == "object"
                ? "allowed_headers = Cache-Control, Content-Disposition, Content-Encoding\n"
                : "");
}

// The proxy's settings. A request passes the pipeline from left to right, so the order matters:
// cache stands before tempauth, which keeps its tokens there, and s3api before tempauth, so that
// an S3 request is already translated when its credentials are checked. account_autocreate spares
// the constructor from making the account. The key user_velmora_publisher holds the account and
// user of accessKey, joined by an underscore, and must change with it.
std::string proxy(const fs::path& folder, int port, int cache) {
    return "[DEFAULT]\n"
           "bind_ip = 127.0.0.1\n"
           "bind_port = " +
           std::to_string(port) +
           "\n"
           "workers = 0\n"
           "swift_dir = " +
           (folder / "etc").string() +
           "\n"
           "[pipeline:main]\n"
           "pipeline = catch_errors proxy-logging cache listing_formats s3api tempauth "
           "proxy-logging proxy-server\n"
           "[app:proxy-server]\n"
           "use = egg:swift#proxy\n"
           "account_autocreate = true\n"
           "[filter:catch_errors]\nuse = egg:swift#catch_errors\n"
           "[filter:proxy-logging]\nuse = egg:swift#proxy_logging\n"
           "[filter:listing_formats]\nuse = egg:swift#listing_formats\n"
           "[filter:cache]\nuse = egg:swift#memcache\n"
           "memcache_servers = 127.0.0.1:" +
           std::to_string(cache) +
           "\n"
           "[filter:s3api]\nuse = egg:swift#s3api\nlocation = us-east-1\n"
           "[filter:tempauth]\nuse = egg:swift#tempauth\n"
           "user_velmora_publisher = " +
           std::string(Swift::secretKey) + " .admin\n";
}

} // namespace

// Tests for presence only, since s3api is a folder of Python code and not a program. The first
// missing path is the one reported.
std::optional<std::string> Swift::unavailable() {
    for (const char* needed : {python, ringBuilder, memcached, s3api})
        if (::access(needed, F_OK) != 0)
            return std::string(needed) +
                   " is missing: OpenStack Swift cannot start here (apt-get install swift-proxy "
                   "swift-account swift-container swift-object memcached)";
    return std::nullopt;
}

Swift::Swift() : folder_(temporaryFolder("velmora-swift")) {
    fs::create_directories(folder_ / "etc");
    fs::create_directories(folder_ / "node" / "d1");
    // The suffix and prefix go into the hash that places every path, so all the servers must read
    // this same file. Policy 0 uses the ring named plainly "object", which is the one the loop
    // below builds.
    put(folder_ / "etc" / "swift.conf", "[swift-hash]\n"
                                        "swift_hash_path_suffix = velmora\n"
                                        "swift_hash_path_prefix = velmora\n"
                                        "[storage-policy:0]\nname = one\ndefault = yes\n");
    const int cache = freePort();
    // "-U 0" turns UDP off, so that only the TCP port just picked is used.
    std::vector<std::string> memcache = {memcached, "-l", "127.0.0.1", "-p", std::to_string(cache),
                                         "-U",      "0"};
    // memcached refuses to run as root unless a user is named.
    if (::getuid() == 0)
        memcache.insert(memcache.end(), {"-u", "root"});
    pids_[0] = start(memcache, folder_ / "memcached.log");
    awaitPort(
        pids_[0], cache, [this] { return logs(); }, "memcached");
    // Slot 0 of pids_ is memcached's, so kinds[i] goes to slot i + 1: account 1, container 2,
    // object 3.
    for (std::size_t i = 0; i < 3; ++i) {
        // The port is picked before the ring is built, because the ring records the address at
        // which the proxy will look for this server.
        const int port = freePort();
        const std::string builder =
            (folder_ / "etc" / (std::string(kinds[i]) + ".builder")).string();
        const fs::path log = folder_ / "rings.log";
        // One partition power of 4 (16 partitions), one replica, one device.
        run({ringBuilder, builder, "create", "4", "1", "1"}, log);
        // Region 1, zone 1, device d1 with weight 1. The device's name must be that of the folder
        // made under node, as the server joins it to its devices setting.
        run({ringBuilder, builder, "add", "r1z1-127.0.0.1:" + std::to_string(port) + "/d1", "1"},
            log);
        // Rebalancing assigns the partitions and writes the .ring.gz file beside the builder, in
        // the folder that swift_dir names. It must come before the server starts.
        run({ringBuilder, builder, "rebalance"}, log);
        const fs::path conf = folder_ / "etc" / (std::string(kinds[i]) + "-server.conf");
        put(conf, server(folder_, kinds[i], port));
        pids_[i + 1] = start({python, VELMORA_TEST_SUPPORT "/swift_server.py",
                              (folder_ / "etc" / "swift.conf").string(), conf.string(),
                              std::string(kinds[i]) + "-server"},
                             folder_ / (std::string(kinds[i]) + ".log"));
        awaitPort(
            pids_[i + 1], port, [this] { return logs(); }, kinds[i]);
    }
    // By now all three rings are in etc, which the proxy needs to route any request.
    proxyPort_ = freePort();
    const fs::path conf = folder_ / "etc" / "proxy-server.conf";
    put(conf, proxy(folder_, proxyPort_, cache));
    pids_[4] = start({python, VELMORA_TEST_SUPPORT "/swift_server.py",
                      (folder_ / "etc" / "swift.conf").string(), conf.string(), "proxy-server"},
                     folder_ / "proxy.log");
    awaitPort(
        pids_[4], proxyPort_, [this] { return logs(); }, "swift-proxy");
}

Swift::~Swift() {
    for (const int pid : pids_)
        stop(pid);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::string Swift::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(proxyPort_);
}

// prefix is appended as it stands, so it needs its own trailing slash: bucket "b" with "x/" ends
// in /b/x/, and with "" in /b/. Reading it without a token relies on the ACL that bucket() sets.
std::string Swift::publicUrl(std::string_view bucket, std::string_view prefix) const {
    return endpoint() + "/v1/AUTH_velmora/" + std::string(bucket) + "/" + std::string(prefix);
}

void Swift::bucket(std::string_view name) const {
    // Swift's own API with a token of tempauth's: the container's read ACL is Swift's.
    const fs::path headers = folder_ / "auth.headers";
    const fs::path log = folder_ / "curl.log";
    // -D saves the answer's headers, where the token comes back, and -f turns an HTTP error into a
    // failing exit status.
    run({"/usr/bin/curl", "-sS", "-f", "-o", "/dev/null", "-D", headers.string(), "-H",
         std::string("X-Auth-User: ") + accessKey, "-H", std::string("X-Auth-Key: ") + secretKey,
         endpoint() + "/auth/v1.0"},
        log);
    std::istringstream lines(slurp(headers));
    std::string line;
    std::string token;
    // "X-Auth-Token:" is 13 characters, so a line longer than 14 has something after the colon and
    // the space, and the substr below starts inside it. "X-Auth-Token: abc" gives "abc".
    while (std::getline(lines, line))
        if (line.size() > 14 &&
            (line.starts_with("X-Auth-Token:") || line.starts_with("x-auth-token:")))
            token = line.substr(line.find(':') + 2);
    // getline splits at the line feed only, so the carriage return of an HTTP header is still at
    // the token's end and would corrupt the next request.
    while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.empty())
        throw std::runtime_error("swift: no token in\n" + slurp(headers));
    run({"/usr/bin/curl", "-sS", "-f", "-o", "/dev/null", "-X", "PUT", "-H",
         "X-Auth-Token: " + token, "-H", "X-Container-Read: .r:*",
         endpoint() + "/v1/AUTH_velmora/" + std::string(name)},
        log);
}

// The logs are put in the order in which the constructor writes them, so what failed first during
// startup is read first.
std::string Swift::logs() const {
    std::string text;
    for (const char* name :
         {"memcached.log", "rings.log", "account.log", "container.log", "object.log", "proxy.log"})
        text += std::string(name) + ":\n" + slurp(folder_ / name) + "\n";
    return text;
}

} // namespace velmora::test
