// velmora-codesign: the code-signature verifier that the launcher runs over a game bundle on
// Linux, where the platform has none. Exit status 0 accepts the bundle, 1 refuses it with one
// line on stderr, 2 is a usage error.

#include "tools/cli/args.h"
#include "tools/velmora-codesign/codesign.h"

#include "engine/base/printable.h"
#include "engine/format/names.h"

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// What the command line asks for.
struct Call {
    bool help = false;
    bool version = false;
    std::string_view bundle; // to verify, when neither of the others
};

// Only verification is offered, and only in its deep and strict form: all three flags, once
// each, in any order, and one bundle. --help and --version stand alone. Throws cli::Usage for
// anything else.
Call read(std::span<const std::string_view> arguments) {
    namespace cli = velmora::cli;
    Call call;
    bool verify = false;
    bool deep = false;
    bool strict = false;
    const std::vector<std::string_view> bundles = cli::parse(
        arguments,
        {cli::flag("--help", call.help, "-h"), cli::flag("--version", call.version, "-v"),
         cli::flag("--verify", verify), cli::flag("--deep", deep), cli::flag("--strict", strict)});
    if (call.help || call.version) {
        if (arguments.size() != 1)
            throw cli::Usage("--help and --version stand alone");
        return call;
    }
    if (!verify || !deep || !strict)
        throw cli::Usage("--verify, --deep and --strict are all required");
    if (bundles.size() > 1)
        throw cli::Usage("more than one bundle");
    if (bundles.empty() || bundles.front().empty())
        throw cli::Usage("no bundle given");
    call.bundle = bundles.front();
    return call;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    Call call;
    try {
        call = read(arguments);
    } catch (const velmora::cli::Usage& wrong) {
        std::fprintf(stderr, "velmora-codesign: %s\n%s", velmora::printable(wrong.what()).c_str(),
                     usage);
        return 2;
    }
    if (call.help) {
        help();
        return 0;
    }
    if (call.version) {
        std::fputs("velmora-codesign " VELMORA_VERSION "\n", stdout);
        return 0;
    }
    if (const std::optional<std::string> reason =
            velmora::codesign::refusal(std::string(call.bundle))) {
        std::fprintf(stderr, "velmora-codesign: %s\n", velmora::printable(*reason).c_str());
        return 1;
    }
    return 0;
}
