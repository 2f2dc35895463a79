#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// Helpers for the servers the tests start on 127.0.0.1 (nginx, tinyproxy).

// Starts a server, program (arguments[0], a full path), without waiting for it: its output and
// errors are appended to output, standard input is /dev/null. Returns the pid; throws
// std::system_error when it cannot start. (Programs run to their end go through spawn().)
[[nodiscard]] int start(const std::vector<std::string>& arguments,
                        const std::filesystem::path& output);
// Runs a program to its end; std::runtime_error with its output when it fails.
void run(const std::vector<std::string>& arguments, const std::filesystem::path& output);
// Waits (at most 10 s) until port on 127.0.0.1 accepts connections on a socket that process pid
// listens on. Throws std::runtime_error, with what log() gives, when process pid exits first (as
// it does when another process took the port) or the time runs out.
void awaitPort(int pid, int port, const std::function<std::string()>& log, std::string_view name);
// Starts a server on a port that was free a moment ago and waits until it listens there, as
// awaitPort() does. launch(port) writes the server's settings for port and starts it, returning
// its pid. Another process may take the port meanwhile; the server then exits, and it is started
// again on another port, three times at most before awaitPort()'s error is thrown. Sets port.
[[nodiscard]] int serve(const std::function<int(int port)>& launch, int& port,
                        const std::function<std::string()>& log, std::string_view name);
// Ends process pid: SIGTERM, then SIGKILL after 5 s. Nothing for a pid of 0 or less.
void stop(int pid);

// A port that was free a moment ago.
[[nodiscard]] int freePort();
// Whether a TCP connection to port on 127.0.0.1 is accepted.
[[nodiscard]] bool accepts(int port);
// A fresh folder under the system's temporary folder, named prefix-XXXXXX.
[[nodiscard]] std::filesystem::path temporaryFolder(std::string_view prefix);

} // namespace velmora::test
