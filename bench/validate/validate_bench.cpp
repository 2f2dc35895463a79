// Throughput and peak memory of validate over a bundle of about 2 GiB (one 1 GiB file, 40 files of
// 20 MiB, 2,000 small files), against sha256sum and openssl dgst over the same files, all with a
// warm page cache. validate runs in a freshly started copy of this program, so that its peak
// resident memory is its own and not the generator's.
//
//   validate_bench [--dir FOLDER] [--rounds N]
//
// The bundle is made in a new folder under FOLDER (default: the system's temporary folder) and
// removed at the end.

#include "engine/base/posix.h"
#include "engine/format/decode.h"
#include "engine/format/digest.h"
#include "engine/format/manifest.h"
#include "engine/store/proofs.h"
#include "engine/update/phase.h"
#include "engine/update/validate.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmora::Bytes;
using velmora::Manifest;

constexpr std::int64_t mebibyte = 1024 * 1024;

// Reports errno as it stands, so it has to be called straight after the call that failed.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes size bytes of a fast repeatable pattern and returns the file's manifest entry.
Manifest::File generate(const fs::path& bundle, const std::string& path, std::int64_t size,
                        std::uint64_t seed) {
    fs::create_directories((bundle / path).parent_path());
    std::ofstream out(bundle / path, std::ios::binary | std::ios::trunc);
    Manifest::File file{path, size, false, {}, {}, {}};
    Bytes chunk;
    // The steps below are a xorshift, which would stay at zero for good once there; the + 1 keeps
    // seed 0 from starting it so. The state runs on from chunk to chunk and is not reset.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::int64_t offset = 0; offset < size; offset += velmora::chunkSize) {
        chunk.resize(static_cast<std::size_t>(std::min(velmora::chunkSize, size - offset)));
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(chunk.data() + i, &state, std::min<std::size_t>(8, chunk.size() - i));
        }
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(chunk.size()));
        // Digested from the same buffer that was written, so the manifest agrees with the bundle.
        // A 20 MiB file gives three digests, for 8, 8 and 4 MiB.
        file.chunks.push_back(velmora::digest(chunk));
    }
    if (!out)
        throw std::runtime_error("cannot write " + (bundle / path).string());
    return file;
}

Manifest build(const fs::path& bundle) {
    Manifest manifest;
    manifest.files.push_back(generate(bundle, "Contents/Resources/world.pak", 1024 * mebibyte, 1));
    for (int i = 0; i < 40; ++i)
        manifest.files.push_back(
            generate(bundle, "Contents/Resources/levels/level" + std::to_string(i) + ".pak",
                     20 * mebibyte, 100 + i));
    // Sizes lie between 512 and 16,895 bytes: i = 17 gives 16,609 % 16,384 + 512 = 737. The seeds
    // of the three groups, 1, 100 to 139 and 10,000 to 11,999, do not overlap, so no two files
    // start from the same state.
    for (int i = 0; i < 2000; ++i)
        manifest.files.push_back(generate(bundle,
                                          "Contents/Resources/assets/" + std::to_string(i / 100) +
                                              "/asset" + std::to_string(i) + ".dat",
                                          512 + (i * 977) % 16384, 10'000 + i));
    return manifest;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Starts argv, waits, returns its standard output.
std::string start(const std::vector<std::string>& arguments) {
    std::vector<std::string> strings = arguments;
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int pipe[2];
    // Close-on-exec keeps both ends out of the child, except for the copy dup2 makes as its
    // standard output, which does not carry the flag.
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        fail("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    pid_t child = 0;
    const int error = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (error != 0) {
        // posix_spawn returns its error and need not set errno, which is where fail looks.
        errno = error;
        fail(argv[0]);
    }
    std::string output;
    char buffer[4096];
    // A read of 0 means that no write end is open any more. The parent has closed its own above;
    // with that still open the loop would never end. Reading comes before waitpid because a child
    // that filled the pipe would block, and each would wait for the other.
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("read");
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments[0] + " failed");
    return output;
}

// The child: validates and prints the seconds validate took.
int child(const fs::path& bundle, const fs::path& description) {
    const Manifest manifest = velmora::decode(velmora::text(velmora::load(description)));
    const auto began = std::chrono::steady_clock::now();
    const velmora::Progress quiet = [](velmora::Phase, std::int64_t, std::int64_t,
                                       std::string_view) {};
    // /bin/true exits with 0 whatever it is given, so as the verifier it accepts at next to no
    // cost in time.
    const fs::path verifier = "/bin/true";
    velmora::validate({bundle, manifest, velmora::Phase::checking, quiet, verifier, {}, nullptr});
    const double elapsed = seconds(std::chrono::steady_clock::now() - began);
    // VmHWM is the peak of this process's own memory since its exec; ru_maxrss as seen by the
    // parent would also carry the parent's peak, which posix_spawn's shared address space hands
    // over at exec.
    std::ifstream status("/proc/self/status");
    long peak = 0; // KiB
    // The label is six characters long; stol skips the blanks after it and stops at the unit, so
    // "VmHWM:   20480 kB" gives 20480.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            peak = std::stol(line.substr(6));
    std::printf("%.6f %ld\n", elapsed, peak);
    return 0;
}

// The time includes starting the shell, find and xargs. The pipeline's status is that of xargs,
// which is not zero when a command it ran failed or was not found; start then throws and the
// benchmark stops.
double shell(const std::string& command) {
    const auto began = std::chrono::steady_clock::now();
    start({"/bin/sh", "-c", command});
    return seconds(std::chrono::steady_clock::now() - began);
}

// Needs at least one value, which main sees to by raising rounds to 1. For an even count it gives
// the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int bench(const fs::path& parent, int rounds) {
    std::string templ = (parent / "velmora-validate-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
        fail(templ);
    const fs::path dir = templ;
    // Removes the folder whether bench returns or throws. Errors are swallowed because an
    // exception leaving a destructor would end the program.
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove{dir};

    const fs::path bundle = dir / "Velmora.app";
    std::cerr << "generating in " << dir << " ...\n";
    const Manifest manifest = build(bundle);
    // The manifest's body, unsigned: the child decodes it without the format's checks.
    const fs::path description = dir / "manifest.json";
    // The temporary stream is closed at the end of this statement, before a child opens the file.
    // The file lies beside the bundle and not in it, so find does not pass it to the other tools.
    std::ofstream(description) << velmora::manifestBody(manifest).dump();
    const double total = static_cast<double>(manifest.total());
    // The child is this same executable, found through the kernel's link and not through argv[0],
    // which may be a bare name: posix_spawn does not search PATH.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string files = "find '" + bundle.string() + "' -type f -print0 | xargs -0 ";

    std::cerr << "warm-up pass ...\n";
    start({self, "--child", bundle.string(), description.string()});

    std::vector<double> ours, openssl, sha256sum;
    long peak = 0; // KiB
    // The three take turns within each round, so a slow spell of the machine is less likely to
    // fall on one alone.
    for (int round = 0; round < rounds; ++round) {
        std::istringstream report(start({self, "--child", bundle.string(), description.string()}));
        double elapsed = 0;
        long kib = 0;
        report >> elapsed >> kib;
        ours.push_back(elapsed);
        peak = std::max(peak, kib);
        openssl.push_back(shell(files + "openssl dgst -sha256 >/dev/null"));
        sha256sum.push_back(shell(files + "sha256sum >/dev/null"));
    }

    const auto rate = [&](double s) { return total / mebibyte / s; };
    std::printf("bundle: %zu files, %.1f MiB; %d rounds, medians\n", manifest.files.size(),
                total / mebibyte, rounds);
    std::printf("%-22s %8.3f s  %8.1f MiB/s\n", "validate", median(ours), rate(median(ours)));
    std::printf("%-22s %8.3f s  %8.1f MiB/s\n", "openssl dgst -sha256", median(openssl),
                rate(median(openssl)));
    std::printf("%-22s %8.3f s  %8.1f MiB/s\n", "sha256sum", median(sha256sum),
                rate(median(sha256sum)));
    // Less time means more speed, so openssl's time is on top: 2.0 s against 1.6 s for validate
    // prints 125.0 %, and above 100 validate is the faster.
    std::printf("validate / openssl: %.1f %%\n", 100.0 * median(openssl) / median(ours));
    std::printf("validate peak resident memory: %.1f MiB\n", static_cast<double>(peak) / 1024);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    // How bench starts the copies of this program. It is tested before the options, and --child
    // with any other number of arguments ends in the usage error.
    if (args.size() == 3 && args[0] == "--child")
        return child(args[1], args[2]);
    fs::path parent = fs::temp_directory_path();
    int rounds = 3;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            std::puts("Usage: validate_bench [--dir FOLDER] [--rounds N]\n"
                      "Times validate over a generated bundle of about 2 GiB against openssl dgst\n"
                      "and sha256sum, page cache warm, and reports validate's peak memory.");
            return 0;
        }
        if (args[i] == "--version" || args[i] == "-v") {
            std::puts("validate_bench 1.0");
            return 0;
        }
        if (args[i] == "--dir" && i + 1 < args.size()) {
            parent = args[++i];
        } else if (args[i] == "--rounds" && i + 1 < args.size()) {
            // atoi gives 0 for text that is no number, so that and anything below 1 become one
            // round.
            rounds = std::max(1, std::atoi(std::string(args[++i]).c_str()));
        } else {
            std::fputs("Usage: validate_bench [--dir FOLDER] [--rounds N]\n", stderr);
            return 2;
        }
    }
    try {
        return bench(parent, rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "validate_bench: %s\n", e.what());
        return 1;
    }
}
