// The code-signature stand-in's Info.plist check on hostile bytes. It promises to be safe for any
// input and to throw nothing, so nothing is caught here: an exception is a crash.
#include "tools/velmora-codesign/plist.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    // The result is deliberately unused: any answer is fine, only a crash, leak or hang is not.
    static_cast<void>(velmora::plist::refusal(xml));
    return 0;
}
