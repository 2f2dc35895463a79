#include "tools/velmora-publish/bar.h"
#include "tools/velmora-publish/build.h"
#include "tools/velmora-publish/help.h"
#include "tools/velmora-publish/keys.h"
#include "tools/velmora-publish/prune.h"
#include "tools/velmora-publish/verify.h"

#include "engine/crypto.h"
#include "engine/failure.h"
#include "engine/key.h"
#include "engine/layout.h"
#include "engine/posix.h"
#include "engine/printable.h"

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
        std::cout << velmora::publish::help::keygenUsage;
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
        std::cout << velmora::publish::help::pubkeyUsage;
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
        std::cout << velmora::publish::help::buildUsage;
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
    if (velmora::text(content).starts_with("-----BEGIN"))
        return PublicKey(privateKey(file).publicKey());
    // The launcher's own reading of the line, so verify accepts exactly the key files it does.
    const auto refused = [&] {
        return std::runtime_error(std::string(file) +
                                  ": neither a PEM private key nor a public key line (44 base64 "
                                  "characters)");
    };
    velmora::Bytes raw;
    try {
        raw = velmora::publisherKey(content, file);
    } catch (const velmora::Failure&) {
        throw refused();
    }
    if (raw.size() != PublicKey::size)
        throw refused();
    return PublicKey(raw);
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
        std::cout << velmora::publish::help::verifyUsage;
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
        std::cout << velmora::publish::help::pruneUsage;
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
    std::cout << " and " << velmora::manifestName << '\n';
    return 0;
}

int run(const std::vector<std::string_view>& args) {
    if (args.empty())
        throw Usage("a command is needed: keygen, pubkey, build, verify or prune");
    const std::string_view command = args.front();
    const std::vector<std::string_view> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h") {
        std::cout << velmora::publish::help::usage;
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
