// Manifest::parse on hostile bytes: as they come (the signature checks), and signed with the
// harness key (everything after the signature: the decoder and every rule of the format).
#include "engine/base/bytes.h"
#include "engine/errors/failure.h"
#include "engine/format/manifest.h"
#include "tests/fuzz/key.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

namespace {

using velmora::Manifest;

std::optional<Manifest> parse(std::span<const std::byte> input) {
    try {
        return Manifest::parse(input, velmora::fuzz::publicKey());
    } catch (const velmora::Failure&) {
    } catch (const nlohmann::json::exception&) {
    }
    // Anything else escapes to libFuzzer's terminate handler and is reported as a crash.
    return std::nullopt;
}

// What the publisher would sign for an accepted manifest must be accepted again as the same
// manifest; a rule that parse enforces but the writer can break, or the reverse, shows here.
void roundTrip(const Manifest& manifest) {
    const nlohmann::json written = velmora::manifestBody(manifest);
    const velmora::Bytes again = velmora::fuzz::sign(velmora::bytes(written.dump()));
    const std::optional<Manifest> reread = parse(again);
    if (!reread || velmora::manifestBody(*reread) != written)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
    if (const std::optional<Manifest> manifest = parse(input))
        roundTrip(*manifest);
    if (const std::optional<Manifest> manifest = parse(velmora::fuzz::sign(input)))
        roundTrip(*manifest);
    return 0;
}
