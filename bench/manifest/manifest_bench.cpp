// Throughput of the chunk digest against OpenSSL's own figure, and the time to verify and decode
// the largest manifest the launcher accepts. Run by hand on an otherwise idle machine:
//     manifest_bench [--seconds N]
#include "engine/format/crypto.h"
#include "engine/format/digest.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "tools/velmora-publish/keys.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using velmora::Bytes;

constexpr std::string_view usage = R"(Usage: manifest_bench [--seconds N]

Measures SHA-256 digests of 8 MiB chunks (MB/s, against `openssl speed` in the same run) and
the verification and decoding of a maximal signed manifest (19,999 files, about 3.9 MB; median
time in ms). --seconds is how long each throughput measurement runs (default 3).
)";

double median(std::vector<double> values) {
    // An even count gives the mean of the two middle values, so 1, 2, 4, 9 gives 3. There must be
    // at least one value, since the even case would otherwise read before the first.
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// MB/s (10^6 bytes, as OpenSSL counts) of digest over one chunk, run for about seconds.
double digestThroughput(int seconds) {
    Bytes chunk(static_cast<std::size_t>(velmora::chunkSize));
    // Each byte is bits 24 to 31 of i times the constant, because the cast keeps the low eight
    // bits left after the shift: i = 1 gives 158 and i = 2 gives 60.
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<std::byte>(i * 2654435761u >> 24);
    (void)velmora::digest(chunk); // warm-up: pages touched, code paths chosen
    std::int64_t bytes = 0;
    std::size_t sink = 0; // keeps the digests observable
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    Clock::time_point now = start;
    // The clock is read after each whole chunk, so the run goes a little past end; dividing by now
    // - start and not by seconds takes that in. A thousand chunks of 8,388,608 bytes in 4 s come
    // out as 2097 MB/s.
    while (now < end) {
        sink += velmora::digest(chunk).front();
        bytes += velmora::chunkSize;
        now = Clock::now();
    }
    if (sink == 0)
        std::puts("");
    return static_cast<double>(bytes) / std::chrono::duration<double>(now - start).count() / 1e6;
}

// OpenSSL's own SHA-256 figure for 8 MiB blocks in MB/s, or nothing when it cannot be had.
std::optional<double> opensslThroughput(int seconds) {
    const std::string command = "openssl speed -evp sha256 -bytes " +
                                std::to_string(velmora::chunkSize) + " -seconds " +
                                std::to_string(seconds) + " 2>/dev/null";
    using Pipe = std::unique_ptr<FILE, decltype(&pclose)>;
    // popen starts a shell, so a missing openssl does not show as a null pipe: no result line
    // arrives, figure stays empty, and the caller gets nothing either way.
    Pipe pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe)
        return std::nullopt;
    // The result is the line "sha256   1234567.89k", in 1000s of bytes per second.
    std::optional<double> figure;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        double thousands = 0;
        // The blank in the format matches the whole run of spaces, and a line that does not start
        // with sha256 and a number is passed over. 1234567.89k becomes 1234.57 MB/s.
        if (std::sscanf(line, "sha256 %lfk", &thousands) == 1)
            figure = thousands * 1000 / 1e6;
    }
    return figure;
}

struct Signed {
    Bytes data;
    Bytes publicKey;
    std::size_t files = 0;
};

// A signed manifest of the most files allowed, its paths padded to about target bytes in all.
Signed maximal(std::size_t target) {
    const velmora::publish::PrivateKey key = velmora::publish::PrivateKey::generate();

    // Builds the whole body for a given padding. It runs twice, first with none to learn the bare
    // size, then with the padding worked out from it, so nothing but the padding may differ
    // between the two.
    const auto bodyWith = [](std::size_t padding) {
        velmora::Manifest manifest;
        manifest.build = 1;
        manifest.protocolVersion = 1;
        manifest.product = velmora::Manifest::productName;
        manifest.minimumLauncher = 1;
        const auto add = [&](std::string path, std::int64_t size, bool executable) {
            velmora::Manifest::File file{std::move(path), size, executable, {}, {}, {}};
            // One digest for each chunk begun: 40,000,000 bytes take five. The files do not exist,
            // so path and offset are digested in place of contents, which makes the digests
            // differ.
            for (std::int64_t at = 0; at < size; at += velmora::chunkSize)
                file.chunks.push_back(
                    velmora::digest(velmora::bytes(file.path + std::to_string(at))));
            manifest.files.push_back(std::move(file));
        };
        add("Contents/Info.plist", 1200, false);
        add(std::string(velmora::executablePath), 40'000'000, true);
        const std::string pad(padding, 'x');
        // Starts at 2 because two files are in already, which brings the count to exactly
        // maximumFiles.
        for (std::size_t i = 2; i < velmora::Manifest::maximumFiles; ++i)
            add("Contents/Resources/Data/Pack" + std::to_string(i / 500) + "/Asset" +
                    std::to_string(i) + pad + ".bin",
                static_cast<std::int64_t>(1000 + i * 37), i % 50 == 0);
        return velmora::manifestBody(manifest).dump();
    };
    const std::size_t bare = velmora::Manifest::signatureLine + bodyWith(0).size();
    // The room left up to target is shared among the padded files, rounded down: 900,000 bytes
    // over 19,997 files would give each path 45 letters. The comparison comes first because the
    // subtraction is unsigned and would wrap if the bare form were already larger.
    const std::string body =
        bodyWith(target > bare ? (target - bare) / (velmora::Manifest::maximumFiles - 2) : 0);

    Signed out;
    out.data = velmora::signedForm(key.signature(velmora::bytes(body)), body);
    out.publicKey = key.publicKey();
    out.files = velmora::Manifest::maximumFiles;
    return out;
}

// Milliseconds of each of runs parses, after two unmeasured ones.
std::vector<double> parseTimes(const Signed& manifest, int runs) {
    const velmora::PublicKey key(manifest.publicKey);
    std::vector<double> times;
    // Rounds -2 and -1 are parsed and checked like the others but not recorded. The end time is
    // taken before the size check and before parsed is destroyed, so neither counts.
    for (int i = -2; i < runs; ++i) {
        const Clock::time_point start = Clock::now();
        const velmora::Manifest parsed = velmora::Manifest::parse(manifest.data, key);
        const Clock::time_point end = Clock::now();
        if (parsed.files.size() != manifest.files)
            throw std::runtime_error("the manifest did not decode whole");
        if (i >= 0)
            times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    return times;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage.data(), stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("manifest_bench 1.0");
            return 0;
        }
        // A value that atoi reads as zero or less, or no value at all, fails this test and ends in
        // the message below, which then names --seconds.
        if (arg == "--seconds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            seconds = std::atoi(argv[++i]);
            continue;
        }
        std::fprintf(stderr, "manifest_bench: unknown argument '%s' (see --help)\n", argv[i]);
        return 2;
    }
    try {
        const double ours = digestThroughput(seconds);
        const std::optional<double> openssl = opensslThroughput(seconds);
        const Signed manifest = maximal(3'900'000);
        const std::vector<double> times = parseTimes(manifest, 21);

        std::printf("%-44s %12s %12s %8s\n", "measurement", "result", "reference", "goal");
        if (openssl)
            std::printf("%-44s %7.0f MB/s %7.0f MB/s %7s  %s (%.1f%%)\n",
                        "digest, 8 MiB chunks (vs openssl speed)", ours, *openssl, ">=95%",
                        ours >= 0.95 * *openssl ? "met" : "MISSED", 100 * ours / *openssl);
        else
            std::printf("%-44s %7.0f MB/s %12s %8s\n", "digest, 8 MiB chunks (openssl missing)",
                        ours, "-", ">=95%");
        const double middle = median(times);
        const auto [fastest, slowest] = std::minmax_element(times.begin(), times.end());
        std::printf("%-44s %9.1f ms %12s %8s  %s\n", "Manifest::parse, median of 21", middle, "",
                    "<60 ms", middle < 60 ? "met" : "MISSED");
        std::printf("  manifest: %zu files, %zu bytes; parse min %.1f ms, max %.1f ms\n",
                    manifest.files, manifest.data.size(), *fastest, *slowest);
        // A missed goal changes only the printed word; status 1 is for exceptions, such as the one
        // parseTimes throws on a wrong file count.
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "manifest_bench: %s\n", error.what());
        return 1;
    }
}
