#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// How a program run by spawn() is watched.
struct Watch {
    // Called with each line of standard error as it arrives; true kills the program (and every
    // process it started) with SIGKILL at once, as a crash or a power cut would stop it.
    std::function<bool(std::string_view line)> kill;
    // The program, and what it started, are killed when they run longer than this; the Ran then
    // says timedOut.
    std::chrono::seconds deadline{60};
    // Called with each line of standard error as it arrives; true sends SIGINT to the program's
    // whole process group, as a terminal's Ctrl-C does, and the watch goes on.
    std::function<bool(std::string_view line)> interrupt = {};
    // Called once the program runs, while the pipe of its standard error is full: the program's
    // first write to standard error waits until this returns. The filler that holds it is not
    // part of what the Ran gives back.
    std::function<void()> held = {};
};

// What a program did.
struct Ran {
    int status = -1;       // the exit status; 128 + the signal's number when a signal ended it
    bool killed = false;   // Watch::kill asked for the kill
    bool timedOut = false; // the deadline passed
    std::string out;       // standard output, whole
    std::vector<std::string> err; // standard error, line by line, without the line feeds
    std::string errText;          // standard error, whole, as written
};

// Runs arguments[0] (a path; no shell, no PATH search) with the rest as its arguments, standard
// input from /dev/null, in a process group of its own so a kill reaches its children too, with
// this process's environment plus the NAME=VALUE entries of environment. Throws
// std::system_error when it cannot be started.
[[nodiscard]] Ran spawn(const std::vector<std::string>& arguments, const Watch& watch = {},
                        const std::vector<std::string>& environment = {});

// Runs a program that should end by itself, as spawn() does, and fails the test when the deadline
// stopped it. arguments[0] without a '/' is a program's name, looked up on PATH.
[[nodiscard]] Ran execute(std::vector<std::string> arguments,
                          const Watch& watch = {.kill = {}, .deadline = std::chrono::minutes(2)});

// The path of the program called name in the first folder of PATH that holds it, for spawn();
// nothing when none does.
[[nodiscard]] std::optional<std::string> onPath(std::string_view name);

// strace, for a test that watches the system calls a program makes (see VELMORA_REQUIRE_STRACE).
inline constexpr char strace[] = "/usr/bin/strace";

// The environment of a program run under strace: a sanitizer build's leak checker cannot work
// under ptrace and would fail the program at its exit.
extern const std::vector<std::string> untraced;

} // namespace velmora::test

// Skips the test when strace is not installed; what says what cannot be seen without it.
#define VELMORA_REQUIRE_STRACE(what)                                                               \
    if (::access(::velmora::test::strace, X_OK) != 0)                                              \
    GTEST_SKIP() << ::velmora::test::strace << " is not installed (apt-get install strace); "      \
                 << what
