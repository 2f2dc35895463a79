#include "engine/update/validate.h"

#include "engine/base/pool.h"
#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/format/canonical.h"
#include "engine/format/manifest.h"
#include "engine/store/folders.h"
#include "engine/store/proofs.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Stage 1. The path on disk of each manifest file, in manifest order: the name as the file
// system holds it, which may be another canonically equivalent form of the manifest's. Kept as
// plain text: a path object also holds the list of its components, which for thousands of
// small files costs several times the names themselves.
std::vector<std::string> inventory(const fs::path& bundle, const Manifest& manifest) {
    // Two listed names that are one name under equivalence cannot both be proved.
    const Names listed = names(manifest.files);
    if (listed.fault)
        throw Failure(Failure::verification);
    const std::map<std::string, std::size_t>& expected = listed.index;

    // The bundle itself must be a real folder: listing through a link would prove another one.
    struct stat info {};
    if (::lstat(bundle.c_str(), &info) != 0)
        throwErrno(bundle);
    if (!S_ISDIR(info.st_mode))
        throw Failure(Failure::verification);

    std::vector<std::string> found(manifest.files.size());
    std::size_t count = 0;
    walk(bundle, [&](const fs::path& path, std::string_view relative, fs::file_type type) {
        if (type == fs::file_type::directory)
            return true;
        if (type != fs::file_type::regular)
            throw Failure(Failure::verification);
        const std::optional<std::string> key = canonical(relative);
        const auto match = key ? expected.find(*key) : expected.end();
        // A second name equivalent to one already found is a stray file, not the same one.
        if (match == expected.end() || !found[match->second].empty())
            throw Failure(Failure::verification);
        found[match->second] = path.native();
        ++count;
        return true;
    });
    if (count != manifest.files.size())
        throw Failure(Failure::verification);
    return found;
}

// The job that proves chunk k of entry, the file at path.
Lookahead<bool>::Job proof(std::string path, const Manifest::File& entry, std::size_t k,
                           std::stop_token stop) {
    const Manifest::Range r = entry.chunkRange(k);
    return [path = std::move(path), r, name = entry.chunks[k], stop = std::move(stop)] {
        checkpoint(stop);
        return holds(path, r.offset, r.length, name);
    };
}

// Whether each chunk holds its digest, in manifest order: the proofs run on a few threads, a few
// chunks ahead of the one taken.
Lookahead<bool>::Generator proofs(const std::vector<std::string>& paths, const Manifest& manifest,
                                  const std::stop_token& stop) {
    return [&paths, &manifest, stop,
            walk = ChunkWalk(manifest)]() mutable -> std::optional<Lookahead<bool>::Job> {
        const auto at = walk.next();
        if (!at)
            return std::nullopt;
        const auto [file, k] = *at;
        return proof(paths[file], manifest.files[file], k, stop);
    };
}

// Stage 2 for one file. done counts bytes over all files of the call; proved gives whether the
// next chunk in manifest order holds its digest.
void content(const std::string& path, const Manifest::File& file, Phase phase,
             const Progress& report, std::int64_t& done, std::int64_t total,
             const std::function<bool()>& proved, const std::stop_token& stop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        throwErrno(path);
    if (!S_ISREG(info.st_mode) || info.st_size != file.size)
        throw Failure(Failure::verification);
    if ((::access(path.c_str(), X_OK) == 0) != file.executable)
        throw Failure(Failure::verification);

    const std::string filename = fs::path(file.path).filename().string();
    for (std::size_t k = 0; k < file.chunks.size(); ++k) {
        checkpoint(stop);
        const std::int64_t count = file.chunkRange(k).length;
        // Taken in order: the first failing chunk in manifest order decides, whatever the
        // threads found further on.
        if (!proved())
            throw Failure(Failure::verification);
        done += count;
        report(phase, done, total, filename);
    }
}

// Stage 3: the verifier's exit status 0 alone accepts the bundle. A stop requested while it runs
// ends it, and after it has ended a requested stop wins over whatever it answered.
void signature(const fs::path& bundle, const fs::path& verifier, const std::stop_token& stop) {
    std::array<std::string, 5> arguments{verifier.string(), "--verify", "--deep", "--strict",
                                         bundle.string()};
    std::array<char*, 6> argv{};
    for (std::size_t i = 0; i < arguments.size(); ++i)
        argv[i] = arguments[i].data();
    const std::string& program = arguments[0];
    pid_t child = 0;
    // Started directly, never through a shell, with the launcher's streams, environment and the
    // calling thread's signal mask: signals the caller takes as a stop request (velmora-update
    // blocks SIGINT and SIGTERM for its own thread) stay blocked in the verifier too, so a
    // terminal's Ctrl-C, which reaches the whole process group, becomes the stop below instead
    // of a verifier killed by a signal, which is a refusal.
    const int error =
        ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0)
        throwErrno(error, program);
    {
        // The child is waited for without being reaped, so its pid cannot be reused while the
        // callback may still send it the kill.
        const std::stop_callback end(stop, [child] { ::kill(child, SIGKILL); });
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0)
            if (errno != EINTR)
                throwErrno(program);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            throwErrno(program);
    checkpoint(stop);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Failure(Failure::verification);
}

} // namespace

fs::path defaultVerifier() {
    const fs::path installed = "/usr/libexec/velmora/velmora-codesign";
    std::vector<fs::path> candidates;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path folder = self.parent_path();
        candidates.push_back(folder / "velmora-codesign");
        candidates.push_back(folder / ".." / VELMORA_LIBEXECDIR / "velmora/velmora-codesign");
    }
    candidates.push_back(installed);
    for (const fs::path& candidate : candidates)
        if (fs::is_regular_file(candidate, error))
            return candidate.lexically_normal();
    return installed;
}

void validate(const Validation& validation) {
    // Named one by one: a lambda below takes proving, which a structured binding could not give
    // it with every compiler Debian ships.
    const fs::path& bundle = validation.bundle;
    const Manifest& manifest = validation.manifest;
    const Phase phase = validation.phase;
    const Progress& report = validation.report;
    const fs::path& verifier = validation.verifier;
    const std::stop_token& stop = validation.stop;
    EarlyProofs* const proving = validation.proving;
    const std::vector<std::string> paths = inventory(bundle, manifest);
    const std::int64_t total = manifest.total();
    std::int64_t done = 0; // bytes of verified chunks over all files, not of one file
    // The proofs begun during the assembly, or the files read here on the hashing threads.
    std::optional<Pool> pool;
    std::optional<Lookahead<bool>> ahead; // after pool: goes first
    std::function<bool()> proved;
    if (proving && proving->of(paths)) {
        proved = [proving, taken = std::size_t{0}]() mutable {
            return proving->at(taken++).value_or(false);
        };
    } else {
        const std::size_t threads = hashThreads();
        pool.emplace(threads);
        ahead.emplace(*pool, 2 * threads, proofs(paths, manifest, stop));
        proved = [&ahead] { return ahead->next().value_or(false); };
    }
    for (std::size_t i = 0; i < manifest.files.size(); ++i)
        content(paths[i], manifest.files[i], phase, report, done, total, proved, stop);
    signature(bundle, verifier, stop);
}

EarlyProofs::EarlyProofs(fs::path bundle, const Manifest& manifest, std::stop_token stop,
                         std::size_t threads)
    : bundle_(std::move(bundle)), manifest_(manifest), stop_(std::move(stop)), walk_(manifest),
      pool_(std::max<std::size_t>(threads, 1)) {
    proved_.emplace(pool_, 2 * std::max<std::size_t>(threads, 1), [this] { return next(); });
}

EarlyProofs::~EarlyProofs() {
    {
        const Lock lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    proved_.reset();
}

void EarlyProofs::finished(std::size_t files) {
    {
        const Lock lock(mutex_);
        finished_ = std::max(finished_, files);
    }
    changed_.notify_all();
}

bool EarlyProofs::of(const std::vector<std::string>& paths) const {
    if (paths.size() != manifest_.files.size())
        return false;
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (paths[i] != (bundle_ / manifest_.files[i].path).native())
            return false;
    return true;
}

std::optional<Lookahead<bool>::Job> EarlyProofs::next() {
    const auto at = walk_.next();
    if (!at)
        return std::nullopt;
    // Not a structured binding: the wait below captures it.
    const std::size_t file = at->first;
    const std::size_t k = at->second;
    {
        Lock lock(mutex_);
        changed_.wait(lock,
                      [&]() VELMORA_REQUIRES(mutex_) { return file < finished_ || closing_; });
        if (file >= finished_)
            return std::nullopt;
    }
    const Manifest::File& entry = manifest_.files[file];
    return proof((bundle_ / entry.path).native(), entry, k, stop_);
}

} // namespace velmora
