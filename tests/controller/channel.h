#pragma once

#include "engine/format/digest.h"
#include "engine/format/names.h"
#include "tests/support/fake_channel.h"
#include "tests/support/fixtures.h"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// The controller tests' channel: a signed build of three files, the last of 1,000 bytes, whose
// one chunk the tests hold to catch a run in the middle of a download.
class MemoryChannel : public FakeChannel {
  public:
    static constexpr std::string_view executable = "#!/bin/sh\nexit 0\n";

    explicit MemoryChannel(const Signer& signer) : FakeChannel(signer, files()) {}

    const std::string dataDigest = digest(bytes(data())); // objectName(dataDigest)

  private:
    static std::string data() { return pattern(1000, 7); }
    static std::vector<File> files() {
        return {{"Contents/Info.plist", std::string(infoPlist)},
                {std::string(executablePath), std::string(executable), true},
                {"Contents/Resources/data.bin", data()}};
    }
};

} // namespace velmora::test
