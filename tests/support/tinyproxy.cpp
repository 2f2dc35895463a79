/*
 * Runs one tinyproxy process from a configuration written into folder_. The constructor passes
 * serve() a launcher that takes a port, and the port and process it settles on are what url() and
 * the destructor use.
 */
#include "tests/support/tinyproxy.h"

#include "tests/support/files.h"
#include "tests/support/local.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace velmora::test {

namespace fs = std::filesystem;

bool Tinyproxy::available() {
    return ::access(program, X_OK) == 0;
}

Tinyproxy::Tinyproxy(int connectPort) : folder_(temporaryFolder("velmora-tinyproxy")) {
    // The port is part of the configuration, so the file is written anew at each launch, before
    // the program reads it. The stream is a temporary, closed at the end of its statement. "-d"
    // keeps tinyproxy in the foreground, so the process started is the proxy itself and stop()
    // reaches it.
    const auto launch = [&](int port) {
        std::ofstream(folder_ / "tinyproxy.conf")
            << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\n"
            << "LogFile \"" << (folder_ / "tinyproxy.log").string() << "\"\nLogLevel Connect\n"
            << "PidFile \"" << (folder_ / "tinyproxy.pid").string() << "\"\n"
            << "Allow 127.0.0.1\nConnectPort " << connectPort << "\n";
        return start({program, "-d", "-c", (folder_ / "tinyproxy.conf").string()},
                     folder_ / "output.log");
    };
    pid_ = serve(
        launch, port_,
        [this] { return slurp(folder_ / "tinyproxy.log") + slurp(folder_ / "output.log"); },
        "tinyproxy");
}

Tinyproxy::~Tinyproxy() {
    stop(pid_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::string Tinyproxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

int Tinyproxy::connects() const {
    // The log is read again at each call, so the result covers the proxy's whole life up to now.
    std::istringstream log(slurp(folder_ / "tinyproxy.log"));
    int count = 0;
    for (std::string line; std::getline(log, line);)
        count += line.find("CONNECT ") != std::string::npos ? 1 : 0;
    return count;
}

} // namespace velmora::test
