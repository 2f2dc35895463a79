#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
};

// What a program did.
struct Ran {
    int status = -1;       // the exit status; 128 + the signal's number when a signal ended it
    bool killed = false;   // Watch::kill asked for the kill
    bool timedOut = false; // the deadline passed
    std::string out;       // standard output, whole
    std::vector<std::string> err; // standard error, line by line, without the line feeds
};

// Runs arguments[0] (a path; no shell, no PATH search) with the rest as its arguments, standard
// input from /dev/null, in a process group of its own so a kill reaches its children too, with
// this process's environment plus the NAME=VALUE entries of environment. Throws
// std::system_error when it cannot be started.
[[nodiscard]] Ran spawn(const std::vector<std::string>& arguments, const Watch& watch = {},
                        const std::vector<std::string>& environment = {});

// The environment of a program run under strace: a sanitizer build's leak checker cannot work
// under ptrace and would fail the program at its exit.
extern const std::vector<std::string> untraced;

} // namespace velmora::test
