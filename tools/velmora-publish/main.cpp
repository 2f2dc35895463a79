/*
 * The command line of velmora-publish: main hands the arguments to run, which picks a command by
 * the first one and passes on the rest. A command reads its options through operands, checks them,
 * calls the publishing library and prints the result to standard output. Wrong usage is thrown as
 * Usage and gives exit status 2; other exceptions caught in main give 1. Commands check their
 * usage before they open a key or touch a channel, so a mistyped line changes nothing.
 */
#include "tools/cli/args.h"
#include "tools/velmora-publish/bar.h"
#include "tools/velmora-publish/build.h"
#include "tools/velmora-publish/channel.h"
#include "tools/velmora-publish/deltas.h"
#include "tools/velmora-publish/help.h"
#include "tools/velmora-publish/keys.h"
#include "tools/velmora-publish/patch.h"
#include "tools/velmora-publish/prune.h"
#include "tools/velmora-publish/push.h"
#include "tools/velmora-publish/verify.h"

#include "engine/base/posix.h"
#include "engine/base/printable.h"
#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/format/frame_codec.h"
#include "engine/format/key.h"
#include "engine/format/names.h"
#include "engine/net/channel.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using velmora::defaultFrameLevel;
using velmora::maximumFrameLevel;
using velmora::PublicKey;
using velmora::publish::PrivateKey;

using velmora::cli::Usage;
namespace cli = velmora::cli;

using Arguments = std::span<const std::string_view>;

// The command's positional arguments, read against its options and --help; nothing when --help
// was given, whose text is then printed.
std::optional<std::vector<std::string_view>>
operands(Arguments args, std::vector<cli::Option> options, std::string_view help) {
    // The option writes through a reference to this local, so parsing has to finish before the
    // function returns. Callers count the positional arguments only afterwards, which is why
    // "keygen --help" prints its text and does not complain about a missing KEYFILE.
    bool asked = false;
    options.push_back(cli::flag("--help", asked, "-h"));
    std::vector<std::string_view> positional = cli::parse(args, options);
    if (!asked)
        return positional;
    std::cout << help;
    return std::nullopt;
}

std::string_view one(const std::vector<std::string_view>& positional, std::string_view what) {
    // Reached only when --help was not given, so an empty list here is an error.
    if (positional.size() != 1)
        throw Usage(std::string(what) + " takes exactly one KEYFILE");
    return positional.front();
}

// Loads the private key, warning (as ssh does) when others than its owner may read it.
PrivateKey privateKey(std::string_view file) {
    const std::filesystem::path path(file);
    // Loading comes first, so a file that holds no usable key raises its own error and no warning
    // about permissions.
    PrivateKey key = PrivateKey::load(path);
    struct stat info {};
    // 077 selects the bits of group and others: 0600 gives 0 and stays quiet, 0640 gives 040 and
    // warns. The check only advises, so a failing stat is passed over and the key is returned
    // either way. The warning goes to standard error and leaves the printed public key clean for
    // redirection.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0)
        std::fprintf(stderr,
                     "velmora-publish: warning: the private key %s may be read by others "
                     "(permissions %04o); anyone who reads it can sign builds every launcher "
                     "installs: chmod 600 %s\n",
                     path.c_str(), static_cast<unsigned>(info.st_mode & 07777), path.c_str());
    return key;
}

int keygen(Arguments args) {
    const auto positional = operands(args, {}, velmora::publish::help::keygenUsage);
    if (!positional)
        return 0;
    const std::filesystem::path file(one(*positional, "keygen"));
    const PrivateKey key = PrivateKey::generate();
    // Saved before anything is printed: if the file exists already or cannot be written, save
    // throws and no public key appears for a private key that was not kept.
    key.save(file);
    std::cout << key.publicText() << '\n';
    return 0;
}

int pubkey(Arguments args) {
    const auto positional = operands(args, {}, velmora::publish::help::pubkeyUsage);
    if (!positional)
        return 0;
    // The public half is derived from the private key, so this is the same line that keygen
    // printed for the file.
    std::cout << privateKey(one(*positional, "pubkey")).publicText() << '\n';
    return 0;
}

// The bytes a patch costs, and without deltas when they make a difference.
std::string bytesOf(const velmora::publish::Cost& cost) {
    std::string text = std::to_string(cost.bytes) + " bytes";
    // With 100 bytes against 250 this gives "100 bytes (250 without deltas)"; with equal figures
    // just "100 bytes".
    if (cost.withoutDeltas != cost.bytes)
        text += " (" + std::to_string(cost.withoutDeltas) + " without deltas)";
    return text;
}

// What build prints once build is published into channel: its files, bytes and chunks, its frames
// and deltas, and what a player on the highest kept build below it downloads, the build most
// players update from.
void printBuilt(std::int64_t build, const velmora::publish::Summary& summary,
                const std::filesystem::path& channel) {
    std::cout << "build " << build << ": " << summary.files << " files, " << summary.bytes
              << " bytes, " << summary.fresh << " chunks new, " << summary.reused
              << " chunks reused\n";
    // Builds that made no frames or no deltas get no line for them, rather than a line of zeros.
    if (summary.frames > 0)
        std::cout << "frames: " << summary.frames << " chunks of " << summary.chunkBytes
                  << " bytes as " << summary.frameBytes << " bytes\n";
    if (summary.deltas > 0)
        std::cout << "deltas: " << summary.deltas << " of " << summary.deltaBytes << " bytes\n";
    // The first match ends the loop, so it is the highest lower build only as long as patches()
    // lists builds from high to low. With 9, 7, 5 and 3 in the channel and 7 just published, 9 and
    // 7 are passed over and 5 is printed. When no lower build is kept, nothing is printed.
    for (const velmora::publish::Patch& patch : velmora::publish::patches(channel))
        if (patch.from < build) {
            std::cout << "from build " << patch.from << ": " << patch.cost.objects << " objects, "
                      << bytesOf(patch.cost) << " to download\n";
            break;
        }
}

int build(Arguments args) {
    std::optional<std::string_view> keyFile;
    std::optional<std::int64_t> build;
    velmora::publish::Release release;
    bool quiet = false;
    bool compress = false;
    // Optional, so that an option left out can be told from one given: both are refused without
    // --compress, even when the value equals the default.
    std::optional<int> level;
    std::optional<int> deltas;
    // Makes an option handler that stores a whole number in the given field. It keeps a reference,
    // so the field must outlive parsing; release does, being a local of this function.
    const auto number = [](std::int64_t& into) {
        return [&into](std::string_view value) { into = cli::wholeNumber(value); };
    };
    const auto positional = operands(
        args,
        {cli::value("--key", [&](std::string_view value) { keyFile = value; }),
         cli::value("--build", [&](std::string_view value) { build = cli::wholeNumber(value); }),
         cli::value("--protocol", number(release.protocolVersion)),
         cli::value("--minimum-launcher", number(release.minimumLauncher)),
         cli::flag("--reset", release.reset), cli::flag("--quiet", quiet, "-q"),
         cli::flag("--compress", compress),
         cli::value("--level",
                    [&](std::string_view value) {
                        level = static_cast<int>(cli::wholeNumber(value, 1, maximumFrameLevel));
                    }),
         cli::value("--deltas",
                    [&](std::string_view value) {
                        // The range starts at 0, and an explicit 0 replaces the default of
                        // Release; it does not count as "not given".
                        deltas = static_cast<int>(
                            cli::wholeNumber(value, 0, velmora::publish::maximumBases));
                    })},
        velmora::publish::help::buildUsage);
    if (!positional)
        return 0;
    // These checks follow the --help test, so help is shown even when required options are
    // missing.
    if (!keyFile)
        throw Usage("build needs --key KEYFILE");
    if (!build)
        throw Usage("build needs --build N");
    if (positional->size() != 2)
        throw Usage("build takes APP_DIR and CHANNEL_DIR");
    release.build = *build;
    if (level && !compress)
        throw Usage("--level goes with --compress");
    if (deltas && !compress)
        throw Usage("--deltas goes with --compress");
    // 0 stands for no compression, which is why --level starts at 1. Without --compress this is 0,
    // with it alone defaultFrameLevel, and with --level 5 added it is 5.
    release.compress = compress ? level.value_or(defaultFrameLevel) : 0;
    release.deltas = deltas.value_or(release.deltas);

    // Loaded once the whole command line has been accepted, so a usage error is reported before
    // any trouble with the key file.
    const PrivateKey key = privateKey(*keyFile);
    const std::filesystem::path channel((*positional)[1]);
    // Declared outside the block, because the bar must be gone before the summary is printed.
    velmora::publish::Summary summary;
    {
        // Ends its line before the summary or an error is printed.
        velmora::publish::Bar bar("publishing", quiet);
        summary = velmora::publish::build(
            key, release, std::filesystem::path((*positional)[0]), channel,
            [&](std::int64_t done, std::int64_t total, std::string_view filename) {
                bar.show(done, total, filename);
            });
    }
    printBuilt(release.build, summary, channel);
    return 0;
}

// The public key to verify with, from a private key's PEM file or a public key line's file.
PublicKey publicKey(std::string_view file) {
    const velmora::Bytes content = velmora::load(std::filesystem::path(file));
    // The first bytes decide how the file is read. A PEM file goes through privateKey and so also
    // gets the permission warning. A PEM public key starts the same way, and is refused there
    // because it holds no private key.
    if (velmora::text(content).starts_with("-----BEGIN"))
        return PublicKey(privateKey(file).publicKey());
    // The launcher's own reading of the line, so verify accepts exactly the key files it does.
    const auto refused = [&] {
        // Returned and not thrown, so that both places below can throw the same message.
        return std::runtime_error(std::string(file) +
                                  ": neither a PEM private key nor a public key line (44 base64 "
                                  "characters)");
    };
    velmora::Bytes raw;
    try {
        // Only Failure is turned into the message above, which names both accepted forms; other
        // exceptions pass through unchanged.
        raw = velmora::publisherKey(content, file);
    } catch (const velmora::Failure&) {
        throw refused();
    }
    // Checked before PublicKey is built, so a key of another length gets the same message as an
    // unreadable line.
    if (raw.size() != PublicKey::size)
        throw refused();
    return PublicKey(raw);
}

int verify(Arguments args) {
    std::optional<std::string_view> keyFile;
    std::optional<std::filesystem::path> ca;
    bool quiet = false;
    const auto positional =
        operands(args,
                 {cli::value("--key", [&](std::string_view value) { keyFile = value; }),
                  cli::value("--ca", [&](std::string_view value) { ca = value; }),
                  cli::flag("--quiet", quiet, "-q")},
                 velmora::publish::help::verifyUsage);
    if (!positional)
        return 0;
    if (!keyFile)
        throw Usage("verify needs --key KEYFILE");
    if (positional->size() != 1)
        throw Usage("verify takes one CHANNEL, a folder or an https:// URL");
    velmora::publish::Source source;
    source.where = std::string(positional->front());
    if (source.where.starts_with("https://")) {
        // The URL as velmora-update takes it, so that verify proves the channel players reach.
        try {
            source.channel = velmora::Channel::at(source.where);
        } catch (const std::invalid_argument& refused) {
            // Rethrown as Usage, so a malformed URL exits with 2 like other mistakes on the
            // command line, not with 1.
            throw Usage("CHANNEL " + std::string(refused.what()));
        }
        source.channel->ca = std::move(ca);
    }

    const PublicKey key = publicKey(*keyFile);
    // Filled inside the block and read after it, once the bar has ended its line. A failed
    // verification throws, so the closing line is reached only on success.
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

// Where push sends to, and where players reach what it sent: the store of target at endpoint
// (empty: the region's AWS endpoint), and the channel at address (none: the store's own URL),
// both trusting ca when given.
std::pair<velmora::publish::Store, velmora::publish::Source>
pushTarget(std::string_view target, const std::string& endpoint,
           const std::optional<std::string>& address,
           const std::optional<std::filesystem::path>& ca) {
    // An empty endpoint is let through here, as it asks for the default one.
    if (!endpoint.empty() && !endpoint.starts_with("https://") && !endpoint.starts_with("http://"))
        throw Usage("--endpoint must be an https:// (or http://) URL, not '" + endpoint + "'");
    velmora::publish::Store store;
    try {
        store = velmora::publish::Store::at(target, endpoint);
    } catch (const std::invalid_argument& refused) {
        throw Usage("s3://BUCKET/PREFIX " + std::string(refused.what()));
    }
    store.ca = ca;
    // Built from store.endpoint and not from the parameter, which may be empty. Bucket "games" and
    // prefix "beta" give the endpoint followed by "/games/beta".
    const std::string where =
        address.value_or(store.endpoint + "/" + store.bucket + "/" + store.prefix);
    velmora::publish::Source source{where, std::nullopt};
    try {
        // Set on every path that returns, so push can use source.channel without testing it.
        source.channel = velmora::Channel::at(where);
    } catch (const std::invalid_argument& refused) {
        // Without --public the store's own URL is where players come: name it as such.
        throw Usage((address ? "--public " : "the store's URL, which --public replaces, ") +
                    std::string(refused.what()));
    }
    source.channel->ca = ca;
    return {std::move(store), std::move(source)};
}

int push(Arguments args) {
    std::optional<std::string_view> keyFile;
    std::optional<std::filesystem::path> ca;
    std::string endpoint;
    std::optional<std::string> address;
    bool quiet = false;
    const auto positional =
        operands(args,
                 {cli::value("--key", [&](std::string_view value) { keyFile = value; }),
                  cli::value("--endpoint", [&](std::string_view value) { endpoint = value; }),
                  cli::value("--public", [&](std::string_view value) { address = value; }),
                  cli::value("--ca", [&](std::string_view value) { ca = value; }),
                  cli::flag("--quiet", quiet, "-q")},
                 velmora::publish::help::pushUsage);
    if (!positional)
        return 0;
    if (!keyFile)
        throw Usage("push needs --key KEYFILE");
    if (positional->size() != 2)
        throw Usage("push takes a CHANNEL_DIR and an s3://BUCKET/PREFIX");
    // Both ends are settled before anything is sent: a bad --public address stops the command
    // here, not after the upload.
    const auto [store, source] = pushTarget((*positional)[1], endpoint, address, ca);
    const PublicKey key = publicKey(*keyFile);
    // Looked up before the upload begins, and after the arguments and the key have been accepted.
    const velmora::publish::Credentials credentials = velmora::publish::Credentials::found();
    velmora::publish::Pushed pushed;
    {
        velmora::publish::Bar bar("pushing", quiet);
        // The objects and the manifest are sent in this call; if it throws, neither the summary
        // nor the verification below runs.
        pushed =
            velmora::publish::push(std::filesystem::path((*positional)[0]), key, store, credentials,
                                   [&](std::int64_t done, std::int64_t total,
                                       std::string_view object) { bar.show(done, total, object); });
    }
    std::cout << "pushed " << pushed.sent << " objects (" << pushed.bytes << " bytes), "
              << pushed.kept << " already there, then " << velmora::manifestName << '\n';
    velmora::publish::Served served;
    {
        velmora::publish::Bar bar("verifying", quiet);
        // Checks the channel at the address players use, which may differ from the store just
        // written to. An upload that succeeded but cannot be reached or verified there still makes
        // the command fail.
        served = velmora::publish::verify(
            key, source, [&](std::int64_t done, std::int64_t total, std::string_view object) {
                bar.show(done, total, object);
            });
    }
    std::cout << "build " << served.manifest.build << " at " << source.channel->base << ": "
              << served.objects << " objects; every object is in place\n";
    return 0;
}

int prune(Arguments args) {
    std::optional<std::int64_t> keep;
    bool dryRun = false;
    const auto positional = operands(
        args,
        {cli::value("--keep", [&](std::string_view value) { keep = cli::wholeNumber(value); }),
         cli::flag("--dry-run", dryRun, "-n")},
        velmora::publish::help::pruneUsage);
    if (!positional)
        return 0;
    // There is no default: how many builds survive has to be said, since the rest are removed.
    if (!keep)
        throw Usage("prune needs --keep N");
    if (positional->size() != 1)
        throw Usage("prune takes one CHANNEL_DIR");
    // A dry run goes through the same call and fills the same lists, so the output differs only in
    // its verb.
    const velmora::publish::Pruned pruned =
        velmora::publish::prune(std::filesystem::path(positional->front()), *keep, dryRun);
    const char* verb = dryRun ? "would remove " : "removed ";
    // Manifests are listed first, then objects, one name to a line; the total follows, for example
    // "removed 12 objects (3400 bytes) and 2 manifests; kept builds 8 9".
    for (const std::vector<std::string>* list : {&pruned.manifests, &pruned.objects})
        for (const std::string& name : *list)
            std::cout << verb << name << '\n';
    std::cout << verb << pruned.objects.size() << " objects (" << pruned.bytes << " bytes) and "
              << pruned.manifests.size() << " manifests; kept builds";
    for (const std::int64_t build : pruned.kept)
        std::cout << ' ' << build;
    std::cout << " and " << velmora::manifestName << '\n';
    return 0;
}

int cost(Arguments args) {
    const auto positional = operands(args, {}, velmora::publish::help::costUsage);
    if (!positional)
        return 0;
    if (positional->size() != 1)
        throw Usage("cost takes one CHANNEL_DIR");
    const std::filesystem::path channel(positional->front());
    // Unlike the report after build, this prints a line for each patch that patches() returns.
    for (const velmora::publish::Patch& patch : velmora::publish::patches(channel))
        std::cout << "from build " << patch.from << ": " << patch.cost.objects << " objects, "
                  << bytesOf(patch.cost) << "\n";
    // The null pointer stands for having no build to start from, so the result is what a first
    // install of the channel's current manifest downloads.
    const velmora::publish::Cost fresh =
        velmora::publish::cost(nullptr, velmora::publish::decoded(channel / velmora::manifestName));
    std::cout << "fresh install: " << fresh.objects << " objects, " << bytesOf(fresh) << "\n";
    return 0;
}

int run(Arguments args) {
    if (args.empty())
        throw Usage("a command is needed: keygen, pubkey, build, verify, push, prune or cost");
    const std::string_view command = args.front();
    // The emptiness check above makes it valid to drop the first argument.
    const Arguments rest = args.subspan(1);
    // Only a --help in first place gets the general text; after a command name it reaches that
    // command's operands and prints its own.
    if (command == "--help" || command == "-h") {
        std::cout << velmora::publish::help::usage;
        return 0;
    }
    if (command == "--version") {
        // Joined at compile time, so VELMORA_VERSION has to be defined as a string literal.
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
    if (command == "push")
        return push(rest);
    if (command == "prune")
        return prune(rest);
    if (command == "cost")
        return cost(rest);
    throw Usage("unknown command '" + std::string(command) + "'");
}

} // namespace

int main(int argc, char** argv) {
    // Skips the program name. The views point into argv, which lasts as long as the process, so
    // commands can hold on to them.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    try {
        const int status = run(args);
        // Output may still be buffered, and a full disk would show only when it is written.
        // Flushing first lets the stream's state turn such a loss into status 1, so a script does
        // not take a cut-off public key for a success.
        std::cout.flush();
        // Handlers are tried in order, so the one for std::exception has to stay last or it would
        // catch the more specific types that derive from it.
        return std::cout ? status : 1;
    } catch (const Usage& usage) {
        // The message can quote arguments as typed, so it goes through printable before it reaches
        // the terminal.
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
