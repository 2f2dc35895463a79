#include "build.h"
#include "keys.h"
#include "progress.h"
#include "prune.h"
#include "verify.h"

#include "crypto.h"
#include "failure.h"
#include "printable.h"
#include "store.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using velmora::PublicKey;
using velmora::publish::PrivateKey;

constexpr std::string_view usage = R"(Usage: velmora-publish keygen KEYFILE
       velmora-publish pubkey KEYFILE
       velmora-publish build --key KEYFILE --build N [--protocol N] [--minimum-launcher N]
                             [--reset] [--quiet] APP_DIR CHANNEL_DIR
       velmora-publish verify --key KEYFILE [--ca FILE] [--quiet] CHANNEL
       velmora-publish prune CHANNEL_DIR --keep N [--dry-run]
       velmora-publish COMMAND --help | --help | --version

Makes the publisher's Ed25519 key and turns a game bundle into a signed update channel.

  keygen   write a new private key to KEYFILE and print its public key line
  pubkey   print the public key line of the private key in KEYFILE
  build    publish the bundle APP_DIR into the channel folder CHANNEL_DIR
  verify   prove that a channel folder or https URL serves what every launcher accepts
  prune    remove the objects that only builds older than the last N need

Exit status: 0 done, 1 failed, 2 wrong usage.
)";

constexpr std::string_view keygenUsage = R"(Usage: velmora-publish keygen KEYFILE

Makes a new Ed25519 private key and writes it to KEYFILE as PEM PKCS#8, readable by its owner
only (0600). An existing KEYFILE is never overwritten. Prints the public key line, 44 base64
characters, which the launcher's publisher.txt resource holds. The private key is never printed.
)";

constexpr std::string_view pubkeyUsage = R"(Usage: velmora-publish pubkey KEYFILE

Prints the public key line (44 base64 characters, for the launcher's publisher.txt resource) of
the Ed25519 private key in KEYFILE, a PEM file as keygen or `openssl genpkey -algorithm ed25519`
writes it.
)";

constexpr std::string_view buildUsage =
    R"(Usage: velmora-publish build --key KEYFILE --build N [--protocol N] [--minimum-launcher N]
                             [--reset] [--quiet] APP_DIR CHANNEL_DIR

Publishes the game bundle APP_DIR (the folder that holds Contents/) into CHANNEL_DIR: every 8 MiB
chunk of every file goes to CHANNEL_DIR/objects/<sha-256> unless it is already there, and then the
manifest signed with KEYFILE replaces CHANNEL_DIR/current.vlm, last.

  --key KEYFILE           the publisher's private key (PEM)
  --build N               build number, 1 or more
  --protocol N            manifest protocol, 1 or more (default 1)
  --minimum-launcher N    lowest launcher version that may install the build (default 1)
  --reset                 publish even when N does not grow over the channel's current build.
                          Every launcher that installed a build of N or more then refuses this
                          one ("Game data could not be verified") until a build above theirs is
                          published: only for a channel that no player has installed from yet,
                          or one that must start over

  -q, --quiet             no progress; otherwise a bar on a terminal, and on anything else one
                          line "publishing DONE TOTAL FILENAME" (bytes) per percent, on stderr

The channel's current.vlm, when there is one, must be signed with KEYFILE, and N must be above
its build, or equal to it with the very same bundle and options (which writes again any object
that went missing or was damaged).

A bundle with a symbolic link or special file, a name or size the launcher would refuse, no
executable Contents/MacOS/Velmora or no Contents/Info.plist is refused and nothing is published.
)";

constexpr std::string_view verifyUsage =
    R"(Usage: velmora-publish verify --key KEYFILE [--ca FILE] [--quiet] CHANNEL

Proves that CHANNEL, a channel folder or the https:// URL that launchers are built with (for
example https://updates.example.com/macos/), serves what every launcher accepts: current.vlm is
signed with the key and keeps every rule of the manifest that a launcher applies, and every
object it names is there with the right size and digest. Prints the build and its number of
files, chunks and bytes; on the first fault prints what is wrong and exits 1. Run it after every
upload, as its last step.

  --key KEYFILE    the publisher's private key (PEM), or the public key line's file
                   (publisher.txt, what keygen and pubkey print)
  --ca FILE        PEM certificates trusted for an https CHANNEL instead of the system's
  -q, --quiet      no progress; otherwise a bar on a terminal, and on anything else one line
                   "verifying DONE TOTAL OBJECT" (bytes) per percent, on stderr
)";

constexpr std::string_view pruneUsage =
    R"(Usage: velmora-publish prune CHANNEL_DIR --keep N [--dry-run]

Removes from the channel folder CHANNEL_DIR every object that neither current.vlm nor the N
highest builds kept in CHANNEL_DIR/builds/ name, and the manifests of the older builds. build
keeps a copy of each manifest it publishes in builds/ for this; launchers never read that folder,
and a channel published before it existed keeps only what current.vlm names. Keep at least 2, so
that a player who fetched the previous build's manifest just before an upload can still finish.
Upload with rsync's --delete only after current.vlm is in place (see the README).

  --keep N      the number of builds whose objects stay, 1 or more
  -n, --dry-run list what would be removed, remove nothing

Prints one line per file removed (or that would be) and a summary.
)";

// Wrong use of the command line: exit status 2.
class Usage : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::int64_t number(std::string_view option, std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw Usage(std::string(option) + " needs a whole number, not '" + std::string(text) + "'");
    return value;
}

// The command's arguments, with its options taken out.
struct Arguments {
    std::vector<std::string_view> positional;
    bool help = false;
};

// Splits args into the options named in takesValue (each with its value, as "--x V" or "--x=V"),
// the flags named in flags (assigned an empty value), --help and positional arguments; "--" ends
// the options.
template <typename Assign>
Arguments split(const std::vector<std::string_view>& args,
                const std::vector<std::string_view>& takesValue, Assign assign,
                const std::vector<std::string_view>& flags = {}) {
    Arguments out;
    bool options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (!options || !arg.starts_with("-") || arg == "-") {
            out.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            continue;
        }
        if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
            assign(arg, std::string_view());
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        if (std::find(takesValue.begin(), takesValue.end(), name) == takesValue.end())
            throw Usage("unknown option '" + std::string(arg) + "'");
        if (equals != std::string_view::npos) {
            assign(name, arg.substr(equals + 1));
        } else {
            if (i + 1 == args.size())
                throw Usage(std::string(name) + " needs a value");
            assign(name, args[++i]);
        }
    }
    return out;
}

Arguments plain(const std::vector<std::string_view>& args) {
    return split(args, {}, [](std::string_view, std::string_view) {});
}

std::string_view one(const Arguments& arguments, std::string_view what) {
    if (arguments.positional.size() != 1)
        throw Usage(std::string(what) + " takes exactly one KEYFILE");
    return arguments.positional.front();
}

// Loads the private key, warning (as ssh does) when others than its owner may read it.
PrivateKey privateKey(std::string_view file) {
    const std::filesystem::path path(file);
    PrivateKey key = PrivateKey::load(path);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0)
        std::fprintf(stderr,
                     "velmora-publish: warning: the private key %s may be read by others "
                     "(permissions %04o); anyone who reads it can sign builds every launcher "
                     "installs: chmod 600 %s\n",
                     path.c_str(), static_cast<unsigned>(info.st_mode & 07777), path.c_str());
    return key;
}

int keygen(const std::vector<std::string_view>& args) {
    const Arguments arguments = plain(args);
    if (arguments.help) {
        std::cout << keygenUsage;
        return 0;
    }
    const std::filesystem::path file(one(arguments, "keygen"));
    const PrivateKey key = PrivateKey::generate();
    key.save(file);
    std::cout << key.publicText() << '\n';
    return 0;
}

int pubkey(const std::vector<std::string_view>& args) {
    const Arguments arguments = plain(args);
    if (arguments.help) {
        std::cout << pubkeyUsage;
        return 0;
    }
    std::cout << privateKey(one(arguments, "pubkey")).publicText() << '\n';
    return 0;
}

int build(const std::vector<std::string_view>& args) {
    std::optional<std::string_view> keyFile;
    std::optional<std::int64_t> build, protocolVersion, minimumLauncher;
    bool reset = false;
    bool quiet = false;
    const Arguments arguments =
        split(args, {"--key", "--build", "--protocol", "--minimum-launcher"},
              [&](std::string_view name, std::string_view value) {
                  const auto once = [&](auto& slot, auto parsed) {
                      if (slot)
                          throw Usage(std::string(name) + " is given twice");
                      slot = parsed;
                  };
                  if (name == "--reset")
                      reset = true;
                  else if (name == "--quiet" || name == "-q")
                      quiet = true;
                  else if (name == "--key")
                      once(keyFile, value);
                  else if (name == "--build")
                      once(build, number(name, value));
                  else if (name == "--protocol")
                      once(protocolVersion, number(name, value));
                  else
                      once(minimumLauncher, number(name, value));
              },
              {"--reset", "--quiet", "-q"});
    if (arguments.help) {
        std::cout << buildUsage;
        return 0;
    }
    if (!keyFile)
        throw Usage("build needs --key KEYFILE");
    if (!build)
        throw Usage("build needs --build N");
    if (arguments.positional.size() != 2)
        throw Usage("build takes APP_DIR and CHANNEL_DIR");

    const PrivateKey key = privateKey(*keyFile);
    const velmora::publish::Release release{*build, protocolVersion.value_or(1),
                                            minimumLauncher.value_or(1), reset};
    velmora::publish::Summary summary;
    {
        // Ends its line before the summary or an error is printed.
        velmora::publish::Bar bar("publishing", quiet);
        summary = velmora::publish::build(
            key, release, std::filesystem::path(arguments.positional[0]),
            std::filesystem::path(arguments.positional[1]),
            [&](std::int64_t done, std::int64_t total, std::string_view filename) {
                bar.show(done, total, filename);
            });
    }
    std::cout << "build " << release.build << ": " << summary.files << " files, " << summary.bytes
              << " bytes, " << summary.fresh << " chunks new, " << summary.reused
              << " chunks reused\n";
    return 0;
}

// The public key to verify with, from a private key's PEM file or a public key line's file.
PublicKey publicKey(std::string_view file) {
    const velmora::Bytes content = velmora::load(std::filesystem::path(file));
    std::string_view line = velmora::text(content);
    if (line.starts_with("-----BEGIN"))
        return PublicKey(privateKey(file).publicKey());
    constexpr std::string_view space = " \t\r\n\f\v";
    const std::size_t first = line.find_first_not_of(space);
    line = first == std::string_view::npos
               ? std::string_view()
               : line.substr(first, line.find_last_not_of(space) - first + 1);
    const std::optional<velmora::Bytes> raw = velmora::fromBase64(line);
    if (!raw || raw->size() != PublicKey::size)
        throw std::runtime_error(std::string(file) +
                                 ": neither a PEM private key nor a public key line (44 base64 "
                                 "characters)");
    return PublicKey(*raw);
}

int verify(const std::vector<std::string_view>& args) {
    std::optional<std::string_view> keyFile, ca;
    bool quiet = false;
    const Arguments arguments = split(args, {"--key", "--ca"},
                                      [&](std::string_view name, std::string_view value) {
                                          if (name == "--quiet" || name == "-q") {
                                              quiet = true;
                                              return;
                                          }
                                          auto& slot = name == "--key" ? keyFile : ca;
                                          if (slot)
                                              throw Usage(std::string(name) + " is given twice");
                                          slot = value;
                                      },
                                      {"--quiet", "-q"});
    if (arguments.help) {
        std::cout << verifyUsage;
        return 0;
    }
    if (!keyFile)
        throw Usage("verify needs --key KEYFILE");
    if (arguments.positional.size() != 1)
        throw Usage("verify takes one CHANNEL, a folder or an https:// URL");

    velmora::publish::Source source{std::string(arguments.positional[0]), std::nullopt};
    if (ca)
        source.ca = std::filesystem::path(*ca);
    const PublicKey key = publicKey(*keyFile);
    velmora::publish::Served served;
    {
        velmora::publish::Bar bar("verifying", quiet);
        served = velmora::publish::verify(
            key, source, [&](std::int64_t done, std::int64_t total, std::string_view object) {
                bar.show(done, total, object);
            });
    }
    std::cout << "build " << served.manifest.build << ": " << served.manifest.files.size()
              << " files, " << served.chunks << " chunks (" << served.objects << " objects), "
              << served.manifest.total() << " bytes; every object is in place\n";
    return 0;
}

int prune(const std::vector<std::string_view>& args) {
    std::optional<std::int64_t> keep;
    bool dryRun = false;
    const Arguments arguments = split(args, {"--keep"},
                                      [&](std::string_view name, std::string_view value) {
                                          if (name == "--dry-run" || name == "-n") {
                                              dryRun = true;
                                              return;
                                          }
                                          if (keep)
                                              throw Usage("--keep is given twice");
                                          keep = number(name, value);
                                      },
                                      {"--dry-run", "-n"});
    if (arguments.help) {
        std::cout << pruneUsage;
        return 0;
    }
    if (!keep)
        throw Usage("prune needs --keep N");
    if (arguments.positional.size() != 1)
        throw Usage("prune takes one CHANNEL_DIR");
    const velmora::publish::Pruned pruned =
        velmora::publish::prune(std::filesystem::path(arguments.positional[0]), *keep, dryRun);
    const char* verb = dryRun ? "would remove " : "removed ";
    for (const std::vector<std::string>* list : {&pruned.manifests, &pruned.objects})
        for (const std::string& name : *list)
            std::cout << verb << name << '\n';
    std::cout << (dryRun ? "would remove " : "removed ") << pruned.objects.size() << " objects ("
              << pruned.bytes << " bytes) and " << pruned.manifests.size()
              << " manifests; kept builds";
    for (const std::int64_t build : pruned.kept)
        std::cout << ' ' << build;
    std::cout << " and current.vlm\n";
    return 0;
}

int run(const std::vector<std::string_view>& args) {
    if (args.empty())
        throw Usage("a command is needed: keygen, pubkey, build, verify or prune");
    const std::string_view command = args.front();
    const std::vector<std::string_view> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h") {
        std::cout << usage;
        return 0;
    }
    if (command == "--version") {
        std::cout << "velmora-publish " VELMORA_VERSION "\n";
        return 0;
    }
    if (command == "keygen")
        return keygen(rest);
    if (command == "pubkey")
        return pubkey(rest);
    if (command == "build")
        return build(rest);
    if (command == "verify")
        return verify(rest);
    if (command == "prune")
        return prune(rest);
    throw Usage("unknown command '" + std::string(command) + "'");
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    try {
        const int status = run(args);
        std::cout.flush();
        return std::cout ? status : 1;
    } catch (const Usage& usage) {
        std::cerr << "velmora-publish: " << velmora::printable(usage.what())
                  << " (see velmora-publish --help)\n";
        return 2;
    } catch (const velmora::Failure& failure) {
        std::cerr << "velmora-publish: refused (" << failure.what() << ")\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "velmora-publish: " << velmora::printable(error.what()) << '\n';
        return 1;
    }
}
