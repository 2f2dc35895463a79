#include "tests/support/tinyproxy.h"

#include "tests/support/local.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::test {

namespace fs = std::filesystem;

bool Tinyproxy::available() {
    return ::access(program, X_OK) == 0;
}

Tinyproxy::Tinyproxy(int connectPort) : folder_(temporaryFolder("velmora-tinyproxy")) {
    for (int attempt = 1;; ++attempt) {
        port_ = freePort();
        std::ofstream(folder_ / "tinyproxy.conf")
            << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\n"
            << "LogFile \"" << (folder_ / "tinyproxy.log").string() << "\"\nLogLevel Connect\n"
            << "PidFile \"" << (folder_ / "tinyproxy.pid").string() << "\"\n"
            << "Allow 127.0.0.1\nConnectPort " << connectPort << "\n";
        pid_ = start({program, "-d", "-c", (folder_ / "tinyproxy.conf").string()},
                     folder_ / "output.log");
        try {
            awaitPort(
                pid_, port_,
                [this] { return slurp(folder_ / "tinyproxy.log") + slurp(folder_ / "output.log"); },
                "tinyproxy");
            return;
        } catch (const std::runtime_error&) {
            // Ended and reaped. The port may have been taken since it was found free: twice more
            // with another one.
            pid_ = 0;
            if (attempt == 3)
                throw;
        }
    }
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
    std::istringstream log(slurp(folder_ / "tinyproxy.log"));
    int count = 0;
    for (std::string line; std::getline(log, line);)
        count += line.find("CONNECT ") != std::string::npos ? 1 : 0;
    return count;
}

} // namespace velmora::test
