#include "nginx.h"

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

// Starts program with arguments, its output and errors appended to output; returns the pid.
int spawn(const std::vector<std::string>& arguments, const fs::path& output) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), arguments[0]);
    return pid;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void run(const std::vector<std::string>& arguments, const fs::path& output) {
    const int pid = spawn(arguments, output);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments[0] + " failed: " + slurp(output));
}

// A port that was free a moment ago; nginx binds it next.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "bind");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

fs::path temporaryFolder() {
    std::string name = (fs::temp_directory_path() / "velmora-nginx-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), name);
    return name;
}

void replaceAll(std::string& text, std::string_view token, const std::string& value) {
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

// A CA and a server certificate for 127.0.0.1 signed by it, made by the project's one script
// for local channels.
void certificates(const fs::path& folder) {
    run({"/bin/bash", VELMORA_SCRIPTS "/tls.sh", folder.string()}, folder / "tls.log");
}

constexpr std::string_view configuration = R"(daemon off;
master_process off;
worker_processes 1;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log warn;
events { worker_connections 256; }
http {
    log_format velmora '$request_uri $status $body_bytes_sent $connection';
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
    server {
        listen 127.0.0.1:@PORT@ ssl;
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

Nginx::Nginx(fs::path channel, std::string extra)
    : folder_(temporaryFolder()), files_(folder_ / "files"), ca_(folder_ / "ca.pem") {
    fs::create_directories(files_);
    fs::create_directories(folder_ / "temp");
    certificates(folder_);
    port_ = freePort();

    const std::string channelPath = fs::absolute(channel).string();
    replaceAll(extra, "@CHANNEL@", channelPath);
    replaceAll(extra, "@FILES@", files_.string());
    std::string text(configuration);
    replaceAll(text, "@EXTRA@", extra);
    replaceAll(text, "@DIR@", folder_.string());
    replaceAll(text, "@PORT@", std::to_string(port_));
    replaceAll(text, "@CHANNEL@", channelPath);
    replaceAll(text, "@FILES@", files_.string());
    std::ofstream(folder_ / "nginx.conf") << text;

    pid_ = spawn({program, "-p", folder_.string(), "-c", (folder_ / "nginx.conf").string(), "-e",
                  (folder_ / "error.log").string()},
                 folder_ / "output.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("nginx exited: " + slurp(folder_ / "error.log") +
                                     slurp(folder_ / "output.log"));
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("nginx did not listen on port " + std::to_string(port_));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Nginx::~Nginx() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // A fast shutdown takes milliseconds; a server that hangs is killed after 5 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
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
        fields >> request.path >> request.status >> request.bytes >> request.connection;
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
