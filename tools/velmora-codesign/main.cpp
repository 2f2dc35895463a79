// velmora-codesign: the code-signature verifier that the launcher runs over a game bundle on
// Linux, where the platform has none. Exit status 0 accepts the bundle, 1 refuses it with one
// line on stderr, 2 is a usage error.

#include "tools/velmora-codesign/codesign.h"

#include "engine/layout.h"
#include "engine/printable.h"

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

constexpr const char* usage = "Usage: velmora-codesign --verify --deep --strict BUNDLE\n";

void help() {
    std::fputs(usage, stdout);
    const std::string text =
        "Accepts BUNDLE (exit 0) when it is a folder whose Contents/Info.plist is an XML\n"
        "property list naming the bundle identifier " +
        std::string(velmora::bundleIdentifier) + " and the executable\n" +
        std::string(velmora::gameName) + ", and whose " + std::string(velmora::executablePath) +
        " is an executable regular file that\n"
        "begins with the ELF magic or \"#!\". Otherwise prints the reason and exits 1.\n"
        "Symbolic links are never followed.\n\n"
        "  -h, --help     show this help and exit\n"
        "  -v, --version  show the version and exit\n";
    std::fputs(text.c_str(), stdout);
}

int misuse(std::string_view problem) {
    std::fprintf(stderr, "velmora-codesign: %s\n%s", velmora::printable(problem).c_str(), usage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        help();
        return 0;
    }
    if (argc == 2 &&
        (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-v")) {
        std::fputs("velmora-codesign " VELMORA_VERSION "\n", stdout);
        return 0;
    }

    // Only verification is offered, and only in its deep and strict form: all three flags, once
    // each, in any order, and one bundle.
    std::set<std::string_view> flags;
    std::optional<std::string_view> bundle;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--verify" || arg == "--deep" || arg == "--strict") {
            if (!flags.insert(arg).second)
                return misuse(std::string(arg) + " given twice");
        } else if (arg.starts_with("-") && arg != "-") {
            return misuse("unknown option " + std::string(arg));
        } else if (bundle) {
            return misuse("more than one bundle");
        } else {
            bundle = arg;
        }
    }
    if (flags.size() != 3)
        return misuse("--verify, --deep and --strict are all required");
    if (!bundle || bundle->empty())
        return misuse("no bundle given");

    if (const std::optional<std::string> reason =
            velmora::codesign::refusal(std::string(*bundle))) {
        std::fprintf(stderr, "velmora-codesign: %s\n", velmora::printable(*reason).c_str());
        return 1;
    }
    return 0;
}
