#include "tests/support/nginx.h"

#include "tests/support/files.h"
#include "tests/support/local.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace velmora::test {

namespace fs = std::filesystem;

namespace {

void replaceAll(std::string& text, std::string_view token, const std::string& value) {
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

// A CA and a server certificate for 127.0.0.1 signed by it, made by the project's one script
// for local channels, or copied from where it made them before.
void certificates(const fs::path& folder, const Certificate& certificate) {
    if (certificate.folder.empty()) {
        run({"/bin/bash", VELMORA_SCRIPTS "/tls.sh", folder.string(), "2", "127.0.0.1",
             certificate.key, certificate.digest},
            folder / "tls.log");
        return;
    }
    for (const char* name : {"ca.pem", "server.pem", "server.key"})
        fs::copy_file(certificate.folder / name, folder / name);
}

constexpr std::string_view configuration = R"(daemon off;
master_process off;
worker_processes 1;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log warn;
events { worker_connections 256; }
http {
    log_format velmora '$request_uri $status $body_bytes_sent $connection $server_protocol';
    access_log @DIR@/access.log velmora;
    client_body_temp_path @DIR@/temp/body;
    proxy_temp_path @DIR@/temp/proxy;
    fastcgi_temp_path @DIR@/temp/fastcgi;
    uwsgi_temp_path @DIR@/temp/uwsgi;
    scgi_temp_path @DIR@/temp/scgi;
    types { }
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 60s;
    keepalive_requests 100000;
@HTTP@
    server {
        listen 127.0.0.1:@PORT@ ssl@HTTP2@;
        ssl_certificate @DIR@/server.pem;
        ssl_certificate_key @DIR@/server.key;
        location /macos/ { alias @CHANNEL@/; }
        location /files/ { alias @FILES@/; }
        location /unsized/ {
            alias @FILES@/;
            # A body filter drops Content-Length, so the body goes out chunked.
            sub_filter_types *;
            sub_filter '@@never@@' '';
        }
        location /drip/ { alias @FILES@/; limit_rate 16k; }
        location /moved/ { rewrite ^/moved/(.*)$ /files/$1 redirect; }
@EXTRA@
    }
}
)";

} // namespace

bool Nginx::available() {
    return ::access(program, X_OK) == 0;
}

Nginx::Nginx(fs::path channel, std::string extra, bool http2, const Certificate& certificate,
             std::string http)
    : folder_(temporaryFolder("velmora-nginx")), files_(folder_ / "files"),
      ca_(folder_ / "ca.pem") {
    fs::create_directories(files_);
    fs::create_directories(folder_ / "temp");
    certificates(folder_, certificate);

    const std::string channelPath = fs::absolute(channel).string();
    replaceAll(extra, "@CHANNEL@", channelPath);
    replaceAll(extra, "@FILES@", files_.string());
    const auto launch = [&](int port) {
        std::string text(configuration);
        replaceAll(text, "@EXTRA@", extra);
        replaceAll(text, "@HTTP@", http);
        replaceAll(text, "@DIR@", folder_.string());
        replaceAll(text, "@PORT@", std::to_string(port));
        replaceAll(text, "@HTTP2@", http2 ? " http2" : "");
        replaceAll(text, "@CHANNEL@", channelPath);
        replaceAll(text, "@FILES@", files_.string());
        std::ofstream(folder_ / "nginx.conf") << text;
        return start({program, "-p", folder_.string(), "-c", (folder_ / "nginx.conf").string(),
                      "-e", (folder_ / "error.log").string()},
                     folder_ / "output.log");
    };
    pid_ = serve(
        launch, port_,
        [this] { return slurp(folder_ / "error.log") + slurp(folder_ / "output.log"); }, "nginx");
}

Nginx::~Nginx() {
    stop(pid_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::string Nginx::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Nginx::Request> Nginx::log() const {
    // nginx writes a request's line when the request ends, which can be just after the client
    // has its answer: wait until the log has stopped growing for 100 ms (at most 2 s), so that
    // a test reads every request it has made.
    const fs::path file = folder_ / "access.log";
    const auto size = [&] {
        std::error_code error;
        const std::uintmax_t bytes = fs::file_size(file, error);
        return error ? std::uintmax_t{0} : bytes;
    };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (std::uintmax_t seen = size(); std::chrono::steady_clock::now() < limit;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::uintmax_t now = size();
        if (now == seen)
            break;
        seen = now;
    }
    std::vector<Request> requests;
    std::ifstream in(folder_ / "access.log");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Request request;
        fields >> request.path >> request.status >> request.bytes >> request.connection >>
            request.protocol;
        requests.push_back(request);
    }
    return requests;
}

std::int64_t Nginx::requests(std::string_view path) const {
    std::int64_t count = 0;
    for (const Request& logged : log())
        count += logged.path == path ? 1 : 0;
    return count;
}

std::int64_t Nginx::requestsUnder(std::string_view prefix) const {
    std::int64_t count = 0;
    for (const Request& logged : log())
        count += logged.path.starts_with(prefix) ? 1 : 0;
    return count;
}

} // namespace velmora::test
