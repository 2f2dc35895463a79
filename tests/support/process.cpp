/*
 * Starts a program with posix_spawn, collects its standard output and error through two pipes, and
 * reports how it ended. execute() resolves a bare name through onPath() and hands over to spawn(),
 * which does the real work: prepare pipes, arguments and environment, start the child, then poll
 * both pipes until they end, the deadline passes or a callback asks for a kill. Only after that
 * loop is the child reaped, because its unreaped pid also names the process group that signals are
 * sent to. System call failures surface as std::system_error through fail().
 */
#include "tests/support/process.h"

#include "engine/base/descriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;

namespace velmora::test {

namespace {

// The error number is a parameter because posix_spawn returns its error, while the other calls
// here leave theirs in errno.
[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
    Descriptor read;
    Descriptor write;
};

Pipe pipe() {
    std::array<int, 2> ends{};
    // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of a
    // write end would hold back the end of file the poll loop waits for.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0)
        fail(errno, "pipe2");
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// Owns the posix_spawn helper objects for the one call.
struct Actions {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    Actions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~Actions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // A copy would destroy the same spawn objects twice.
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;
};

// Blocks until pid ends, and must be called once per child, since the wait frees the pid. An exit
// code passes through; a signal is added to 128, so a child stopped by SIGKILL (9) gives 137.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail(errno, "waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

Ran execute(std::vector<std::string> arguments, const Watch& watch) {
    // posix_spawn does no PATH search, so a bare name is resolved first. One found nowhere is
    // passed on unchanged, and an empty list throws from at().
    if (arguments.at(0).find('/') == std::string::npos)
        arguments[0] = onPath(arguments[0]).value_or(arguments[0]);
    Ran ran = spawn(arguments, watch);
    EXPECT_FALSE(ran.timedOut) << arguments[0] << " ran past its deadline of "
                               << watch.deadline.count() << " s";
    return ran;
}

std::optional<std::string> onPath(std::string_view name) {
    const char* const path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        // Without a further colon the rest is the last folder. For "/usr/bin:/bin" the first pass
        // takes 8 characters and removes 9; the second takes "/bin" and removes 4, not 5, which
        // ends the loop.
        const std::size_t colon = std::min(folders.find(':'), folders.size());
        const std::string_view folder = folders.substr(0, colon);
        folders.remove_prefix(std::min(colon + 1, folders.size()));
        if (folder.empty())
            continue;
        const std::string candidate = std::string(folder) + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

const std::vector<std::string> untraced = {"ASAN_OPTIONS=detect_leaks=0"};

Ran spawn(const std::vector<std::string>& arguments, const Watch& watch,
          const std::vector<std::string>& environment) {
    Pipe out = pipe();
    Pipe err = pipe();
    std::size_t filler = 0; // bytes of standard error written here to hold the program
    // Non-blocking writes fill the pipe until EAGAIN says it is full; a pipe of 65536 bytes takes
    // 16 rounds. The old flags must be restored before the spawn: the child shares this open file
    // description, and its writes would fail instead of waiting.
    if (watch.held) {
        const int flags = ::fcntl(err.write.get(), F_GETFL);
        if (flags < 0 || ::fcntl(err.write.get(), F_SETFL, flags | O_NONBLOCK) != 0)
            fail(errno, "fcntl");
        const std::string dots(4096, '.');
        for (ssize_t put; (put = ::write(err.write.get(), dots.data(), dots.size())) > 0;)
            filler += static_cast<std::size_t>(put);
        if (errno != EAGAIN || ::fcntl(err.write.get(), F_SETFL, flags) != 0)
            fail(errno, "filling the pipe");
    }
    Actions spawning;
    posix_spawn_file_actions_addopen(&spawning.actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates at 1 and 2 don't carry close-on-exec, so they survive into the program while
    // the original ends close.
    posix_spawn_file_actions_adddup2(&spawning.actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&spawning.actions, err.write.get(), 2);
    // A group of its own: the kill must also stop the verifier it may be running.
    posix_spawnattr_setpgroup(&spawning.attributes, 0);
    // A blocked signal stays blocked across exec, so the mask is emptied to let the SIGINT of
    // Watch::interrupt arrive.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&spawning.attributes, &none);
    posix_spawnattr_setflags(&spawning.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    // argv needs writable strings, and its pointers lead into copies, which must stay unchanged
    // until the spawn.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    std::vector<char*> envp;
    // A given variable replaces an inherited one of the same name: the first of two is the one
    // a program reads.
    const auto given = [&](std::string_view inherited) {
        const std::string_view name = inherited.substr(0, inherited.find('='));
        for (const std::string& variable : variables)
            if (variable.starts_with(name) && variable.size() > name.size() &&
                variable[name.size()] == '=')
                return true;
        return false;
    };
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (!given(*variable))
            envp.push_back(*variable);
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    // Orphans of the tool become this process's children, so a kill can wait for all of them.
    static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)subreaper;
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, argv[0], &spawning.actions, &spawning.attributes,
                                    argv.data(), envp.data());
    if (error != 0)
        fail(error, arguments.at(0));
    // While this process held the write ends, the reads below would never see end of file.
    out.write.reset();
    err.write.reset();

    Ran ran;
    std::string partial; // standard error after its last line feed
    // The clock starts before held() is called, so the time spent there counts against the
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + watch.deadline;
    if (watch.held)
        watch.held();
    bool outOpen = true;
    bool errOpen = true;
    // End of file needs every holder of a write end gone, so a child that inherited the output
    // keeps this loop running after the program itself exits.
    while ((outOpen || errOpen) && !ran.killed && !ran.timedOut) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ran.timedOut = true;
            break;
        }
        // poll ignores a negative descriptor and leaves its revents at 0, which is how a finished
        // stream drops out.
        std::array<pollfd, 2> fds{pollfd{outOpen ? out.read.get() : -1, POLLIN, 0},
                                  pollfd{errOpen ? err.read.get() : -1, POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            fail(errno, "poll");
        std::array<char, 65536> buffer{};
        // Any event leads to a read, not just POLLIN: a hang-up alone must reach the read that
        // returns 0 and closes the stream.
        if (outOpen && fds[0].revents != 0) {
            const ssize_t got = ::read(out.read.get(), buffer.data(), buffer.size());
            if (got <= 0)
                outOpen = false;
            else
                ran.out.append(buffer.data(), static_cast<std::size_t>(got));
        }
        if (errOpen && fds[1].revents != 0) {
            const ssize_t got = ::read(err.read.get(), buffer.data(), buffer.size());
            if (got <= 0) {
                errOpen = false;
                // A last line without a line feed is still recorded, but the callbacks don't see
                // it.
                if (!partial.empty())
                    ran.err.push_back(std::move(partial));
                continue;
            }
            std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
            // The filler was written first, so it is read first. With 100 bytes of it left, a read
            // of 130 yields 30 bytes of the program's own.
            const std::size_t skipped = std::min(filler, piece.size());
            piece.remove_prefix(skipped);
            filler -= skipped;
            ran.errText.append(piece);
            partial.append(piece);
            for (std::size_t feed; (feed = partial.find('\n')) != std::string::npos;) {
                ran.err.push_back(partial.substr(0, feed));
                partial.erase(0, feed + 1);
                if (watch.interrupt && watch.interrupt(ran.err.back()))
                    ::kill(-pid, SIGINT);
                // Asked after interrupt, for the same line. On a kill, lines already read behind
                // this one stay out of err, though errText has them.
                if (watch.kill && watch.kill(ran.err.back())) {
                    ran.killed = true;
                    break;
                }
            }
        }
    }
    // The leader is not reaped yet, so its group id cannot have been reused.
    if (ran.killed || ran.timedOut)
        ::kill(-pid, SIGKILL);
    ran.status = reap(pid);
    if (ran.killed || ran.timedOut) {
        // A child of the tool (the verifier, or one caught between fork and exec with a copy of
        // the lock's descriptor) dies on its own time. This process is their subreaper: reap the
        // whole group, so that the next run finds the data folder unlocked, as a kill leaves it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // A positive result is one reaped process and the loop asks again at once; 0 means
            // some are still alive, so it sleeps briefly, for about ten seconds at most.
            const pid_t gone = ::waitpid(-pid, nullptr, WNOHANG);
            if (gone < 0 && errno != EINTR)
                break; // ECHILD: nothing of the group is left
            if (gone == 0 && std::chrono::steady_clock::now() >= limit)
                break;
            if (gone == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return ran;
}

} // namespace velmora::test
