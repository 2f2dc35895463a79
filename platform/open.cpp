#include "platform/linux_platform.h"

#include "engine/base/descriptor.h"
#include "engine/base/posix.h"
#include "engine/format/names.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

extern char** environ;

namespace velmora {

namespace {

// In the forked child only async-signal-safe calls are allowed: the launcher has threads, and
// any of them may have held a lock (malloc's, for one) at the moment of the fork.
[[noreturn]] void child(const char* program, int report) {
    if (::setsid() < 0) {
        const int code = errno;
        (void)!::write(report, &code, sizeof code);
        ::_exit(1);
    }

    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);

    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            ::close(null);
    }

    char* const arguments[] = {const_cast<char*>(program), nullptr};
    ::execve(program, arguments, environ);
    const int code = errno; // the exec failed: tell the launcher why
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
}

// How often the launcher looks whether the game it opened has ended.
constexpr std::chrono::milliseconds look{50};

// Looks for the end of game, reaps it and tells ended; owned by the application, which it
// outlives no further than the game.
void watch(pid_t game, Platform::Ended ended) {
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(look);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, game, ended = std::move(ended)] {
        int status = 0;
        const pid_t reaped = ::waitpid(game, &status, WNOHANG);
        if (reaped == 0 || (reaped < 0 && errno == EINTR))
            return;
        timer->deleteLater();
        timer->stop();
        // Reaped by someone else (ECHILD) tells nothing of how it ended.
        if (reaped == game && ended)
            ended(status);
    });
    timer->start();
}

} // namespace

void LinuxPlatform::open(const std::filesystem::path& bundle, Ended ended) {
    const std::string program = (bundle / executablePath).string();
    // Close-on-exec: a successful exec closes the game's end, and says nothing.
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    Descriptor reading(ends[0]);
    Descriptor writing(ends[1]);

    const pid_t game = ::fork();
    if (game < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (game == 0) {
        reading.reset();
        child(program.c_str(), writing.get());
    }

    writing.reset();
    // End of file once the game has exec'd (or died trying).
    int code = 0;
    if (readFull(reading.get(), std::as_writable_bytes(std::span(&code, 1))) ==
        static_cast<std::int64_t>(sizeof code)) {
        int status = 0;
        while (::waitpid(game, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(code, std::generic_category(), program);
    }
    watch(game, std::move(ended));
}

} // namespace velmora
