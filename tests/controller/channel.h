#pragma once

#include "engine/format/digest.h"
#include "tests/support/fake_channel.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"

#include <string>
#include <vector>

namespace velmora::test {

// The controller tests' channel: a signed build of the game and one more file of 1,000 bytes,
// whose one chunk the tests hold to catch a run in the middle of a download.
class MemoryChannel : public FakeChannel {
  public:
    explicit MemoryChannel(const Signer& signer) : FakeChannel(signer, files()) {}

    const std::string dataDigest = digest(bytes(data())); // objectName(dataDigest)

  private:
    static std::string data() { return pattern(1000, 7); }
    static std::vector<File> files() { return game({{"Contents/Resources/data.bin", data()}}); }
};

} // namespace velmora::test
