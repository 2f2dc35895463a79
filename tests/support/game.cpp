#include "tests/support/game.h"

#include "engine/format/names.h"
#include "tests/support/files.h"

#include <iterator>

namespace velmora::test {

namespace fs = std::filesystem;

std::vector<File> game(std::vector<File> more) {
    std::vector<File> files{{"Contents/Info.plist", std::string(infoPlist)},
                            {std::string(executablePath), std::string(gameProgram), true}};
    files.insert(files.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
    return files;
}

void write(const fs::path& bundle, const std::vector<File>& files) {
    for (const File& file : files)
        write(bundle / file.path, file.content, file.executable);
}

std::string plistDict(std::string_view entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" +
           std::string(entries) + "\n</dict>\n</plist>\n";
}

fs::path acceptingVerifier(const fs::path& folder) {
    const fs::path verifier = folder / "verifier";
    write(verifier, "#!/bin/sh\nexit 0\n", true);
    return verifier;
}

} // namespace velmora::test
