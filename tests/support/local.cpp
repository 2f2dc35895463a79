#include "tests/support/local.h"

#include "tests/support/files.h"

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
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace velmora::test {

namespace fs = std::filesystem;

int start(const std::vector<std::string>& arguments, const fs::path& output) {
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

void run(const std::vector<std::string>& arguments, const fs::path& output) {
    const int pid = start(arguments, output);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments[0] + " failed: " + slurp(output));
}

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
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The port came from the ephemeral range, so this probe's own source port can be the very
    // port it asks for while nothing listens there yet: TCP then connects the socket to itself.
    // That is not a server.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (connected && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_port == address.sin_port)
        connected = false;
    ::close(fd);
    return connected;
}

fs::path temporaryFolder(std::string_view prefix) {
    std::string name = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), name);
    return name;
}

namespace {

// Whether process pid holds the socket that listens on port of 127.0.0.1 (or of every address):
// the listener in /proc/net/tcp, found by its inode among the process's descriptors.
bool listenedBy(int pid, int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    std::set<std::string> inodes;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const auto colon = local.find(':');
        if (state != "0A" || colon == std::string::npos ||
            std::stoi(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        const std::string address = local.substr(0, colon);
        if (address == "0100007F" || address == "00000000")
            inodes.insert("socket:[" + inode + "]");
    }
    if (inodes.empty())
        return false;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const fs::path target = fs::read_symlink(entry.path(), unreadable);
        if (!unreadable && inodes.contains(target.string()))
            return true;
    }
    return false;
}

} // namespace

void awaitPort(int pid, int port, const std::function<std::string()>& log, std::string_view name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Another process may have taken the port since it was found free: only a listener of pid's
    // own counts, or the tests would talk to some other server.
    while (!accepts(port) || !listenedBy(pid, port)) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            throw std::runtime_error(std::string(name) + " exited: " + log());
        if (std::chrono::steady_clock::now() > deadline) {
            stop(pid);
            throw std::runtime_error(std::string(name) + " did not listen on port " +
                                     std::to_string(port));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int serve(const std::function<int(int port)>& launch, int& port,
          const std::function<std::string()>& log, std::string_view name) {
    for (int attempt = 1;; ++attempt) {
        port = freePort();
        const int pid = launch(port);
        try {
            awaitPort(pid, port, log, name);
            return pid;
        } catch (const std::runtime_error&) {
            // Ended and reaped by awaitPort().
            if (attempt == 3)
                throw;
        }
    }
}

void stop(int pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // A fast shutdown takes milliseconds; a server that hangs is killed after 5 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace velmora::test
