#include "tools/cli/args.h"
#include "tools/velmora-update/meter.h"
#include "tools/velmora-update/options.h"

#include "engine/base/posix.h"
#include "engine/base/printable.h"
#include "engine/errors/cause.h"
#include "engine/format/key.h"
#include "engine/format/names.h"
#include "engine/net/download.h"
#include "engine/store/data_folder.h"
#include "engine/update/updater.h"
#include "engine/update/windowed.h"
#include "texts/texts.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velmora;

// velmora-update's exit status for each cause, as its usage text and the README list them.
int status(Cause::Kind kind) {
    switch (kind) {
    case Cause::verification:
        return 3;
    case Cause::obsolete:
        return 4;
    case Cause::noSpace:
        return 5;
    case Cause::offline:
        return 6;
    case Cause::busy:
        return 7;
    case Cause::network:
        return 8;
    case Cause::undecodable:
        return 9;
    case Cause::cancelled:
        return 130;
    case Cause::exited: // the tool opens no game
    case Cause::other:
        return 1;
    }
    return 1;
}

// The exit status for an error, after its one line on standard error: the window's detail text,
// or for a stop, which the window shows as no error at all, a line of its own.
int exitStatus(const std::exception_ptr& error, const tool::Options& options) {
    const bool uk = options.uk;
    const Cause::Kind kind = cause(error).kind;
    if (kind == Cause::cancelled) {
        std::fprintf(stderr, "%s\n", texts::t(uk, "Stopped.", "Зупинено.").data());
    } else {
        texts::State state;
        state.uk = uk;
        state.issue = error;
        // Offline matters to the line only where nothing is installed: the window's line for a
        // refused check offline asks for its Retry button, which the tool has not.
        state.offline = options.offline && kind == Cause::offline;
        std::fprintf(stderr, "error: %s\n", printable(texts::detail(state)).c_str());
    }
    return status(kind);
}

// Turns SIGINT and SIGTERM into a stop request. request_stop is not async-signal-safe, so the
// signals stay blocked in every thread and this one thread takes them with sigwait.
class Interrupts {
  public:
    explicit Interrupts(std::stop_source stop)
        : thread_([this, stop]() mutable {
              for (;;) {
                  int signal = 0;
                  if (sigwait(&set(), &signal) != 0)
                      continue;
                  if (signal == SIGUSR1 && finished_)
                      return;
                  if (signal == SIGINT || signal == SIGTERM)
                      stop.request_stop();
              }
          }) {}
    ~Interrupts() {
        finished_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // The signals it takes; blocked before any thread starts, so every thread inherits the mask.
    static const sigset_t& set() {
        static const sigset_t signals = [] {
            sigset_t s;
            sigemptyset(&s);
            sigaddset(&s, SIGINT);
            sigaddset(&s, SIGTERM);
            sigaddset(&s, SIGUSR1); // the wake-up when the run is over
            return s;
        }();
        return signals;
    }

  private:
    std::atomic<bool> finished_ = false;
    std::thread thread_;
};

int update(const tool::Options& options) {
    std::stop_source stop;
    const Interrupts interrupts(stop);

    const Bytes key = publisherKey(load(options.key), options.key.string());
    tool::Meter meter(stderr, DataFolder(options.root).installed());
    // One fetch a host, in the command line's order.
    std::vector<WatchedFetch> fetches;
    for (const Channel& host : options.hosts)
        fetches.emplace_back(
            [host, &meter](std::string_view name, std::stop_token token, const Received& received) {
                Body body = download(host, name, std::move(token), received);
                meter.alone(static_cast<std::int64_t>(body.bytes.size()),
                            name.starts_with(objectName("")));
                return body;
            });
    // The meter shows every report, and counts what arrives for its figures: the bytes of each
    // file fetched on its own as they come and once it is whole, those the window's transfers
    // receive, each object's body the run takes, and what the run downloads once known.
    const Observers observers{
        [&meter](Phase phase, std::int64_t done, std::int64_t total, std::string_view filename) {
            meter.show(phase, done, total, filename);
        },
        [&meter] { return Received([&meter](std::int64_t bytes) { meter.receive(bytes); }); },
        [&meter](std::int64_t bytes) { meter.fetched(bytes); },
        [&meter](std::int64_t bytes) { meter.planned(bytes); }};
    Transfers::Settings settings;
    settings.connections = options.connections;
    settings.rate = options.maxRate;
    settings.arrived = [&meter](std::int64_t bytes) { meter.arrived(bytes); };
    Updater::Options engine = observed(observers, fetches, transferWindow(options.hosts, settings));
    engine.verifier = options.codesign;
    const std::shared_ptr<Updater> updater = Updater::create(options.root, key, std::move(engine));
    // The run is this thread's own: signals are taken by the Interrupts thread, so there is
    // nothing else for this one to do meanwhile.
    fs::path bundle;
    try {
        bundle = options.offline ? updater->offline(stop.get_token())
                                 : updater->update(stop.get_token());
    } catch (...) {
        meter.finish();
        throw;
    }
    meter.finish();
    std::cout << bundle.string() << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    pthread_sigmask(SIG_BLOCK, &Interrupts::set(), nullptr);

    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    tool::Options options;
    try {
        options = tool::parse(arguments);
    } catch (const cli::Usage& usage) {
        // The reason and where the rest is told, as other command-line tools answer.
        std::fprintf(stderr,
                     "velmora-update: %s\nTry 'velmora-update --help' for more information.\n",
                     printable(usage.what()).c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(tool::usage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("velmora-update %s\n", VELMORA_VERSION);
        return 0;
    }
    try {
        return update(options);
    } catch (...) {
        return exitStatus(std::current_exception(), options);
    }
}
