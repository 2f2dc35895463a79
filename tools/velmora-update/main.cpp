#include "options.h"
#include "progress.h"

#include "cancelled.h"
#include "crypto.h"
#include "download.h"
#include "failure.h"
#include "store.h"
#include "texts.h"
#include "transfers.h"
#include "updater.h"

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

namespace {

namespace fs = std::filesystem;
using namespace velmora;

// The key file holds what the launcher's publisher.txt holds: base64 of the 32 raw key bytes,
// surrounded by any whitespace an editor leaves. Its length is the Updater's to check.
Bytes publisherKey(const fs::path& file) {
    const Bytes content = load(file);
    std::string_view line = text(content);
    constexpr std::string_view space = " \t\r\n\f\v";
    const std::size_t first = line.find_first_not_of(space);
    line = first == std::string_view::npos
               ? std::string_view()
               : line.substr(first, line.find_last_not_of(space) - first + 1);
    std::optional<Bytes> key = fromBase64(line);
    if (!key)
        throw Failure(Failure::verification);
    return std::move(*key);
}

// The exit status for an error, after its one line on standard error: the window's detail text.
int exitStatus(const std::exception_ptr& error, bool uk) {
    texts::State state;
    state.uk = uk;
    state.issue = error;
    std::fprintf(stderr, "error: %s\n", texts::detail(state).c_str());
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return 130;
    } catch (const Failure& failure) {
        // Failure's kinds are declared in the order of their statuses, 3 to 7.
        return 3 + static_cast<int>(failure.kind());
    } catch (const NetworkError&) {
        return 8;
    } catch (const nlohmann::json::exception&) {
        return 9;
    } catch (const std::exception&) {
        return 1;
    }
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

    const Bytes key = publisherKey(options.key);
    Channel channel;
    channel.base = options.channel;
    channel.ca = options.ca;
    channel.timeout = options.timeout;
    auto fetch = [channel](std::string_view name, std::stop_token token) {
        return download(channel, name, std::move(token));
    };
    const std::shared_ptr<Updater> updater =
        Updater::create(options.root, key, fetch, options.codesign);
    if (options.connections > 1 || options.maxRate > 0) {
        Transfers::Settings settings;
        settings.connections = options.connections;
        settings.rate = options.maxRate;
        updater->window = window(channel, settings);
    }

    tool::Meter meter(stderr);
    updater->progress = [&meter](Phase phase, std::int64_t done, std::int64_t total,
                                 std::string_view filename) {
        meter.show(phase, done, total, filename);
    };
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

    tool::Options options;
    try {
        options = tool::parse(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
    } catch (const tool::Usage& usage) {
        std::fprintf(stderr, "velmora-update: %s\n%s", usage.what(), tool::usage);
        return 2;
    }
    if (options.help) {
        std::fputs(tool::usage, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("velmora-update %s\n", VELMORA_VERSION);
        return 0;
    }
    try {
        return update(options);
    } catch (...) {
        return exitStatus(std::current_exception(), options.uk);
    }
}
