// The Model's attempts: the Updater it makes, what the engine's threads post back, the end of an
// attempt, and the game's first seconds.

#include "controller/model.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/cause.h"
#include "engine/errors/exited.h"
#include "engine/format/names.h"
#include "engine/net/channel.h"
#include "engine/net/download.h"
#include "engine/update/settings.h"
#include "engine/update/windowed.h"

#include <QCoreApplication>
#include <QPointer>

#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// Taken by the posting thread while it builds and posts a call, and by the main thread before the
// call runs. Qt's event queue already orders the two, but through locks of its own that a race
// detector cannot see unless Qt itself was built for it; this one states the same order in
// standard terms, so everything the call carries is seen as written before it is read.
std::mutex handover;

// Runs call on the main thread, in the order of posting, from any thread. The application
// object is the receiver because it outlives every Model: testing a QPointer off the main thread
// and then posting to the object it named would race with that object's destruction, so the
// Model is looked up only once the call runs.
template <typename Call> void post(Call call) {
    const std::lock_guard lock(handover);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [call = std::move(call)]() mutable {
            { const std::lock_guard taken(handover); }
            call();
        },
        Qt::QueuedConnection);
}

// Posts a call of model's method with bytes.
void post(const QPointer<Model>& model, void (Model::*method)(std::int64_t), std::int64_t bytes) {
    post([model, method, bytes] {
        if (model)
            (model.data()->*method)(bytes);
    });
}

bool isObject(std::string_view name) {
    return name.starts_with(objectName(""));
}

// Whether a wait status tells of a game that ended well: with status 0.
bool well(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

Received Model::received(QPointer<Model> model) {
    // No more often than a screen needs, since a chunk arrives in hundreds of pieces, but the
    // first piece of a fetch at once: fewer bytes than the last posted are the next file's.
    auto last = std::make_shared<std::pair<std::chrono::steady_clock::time_point, std::int64_t>>();
    return [model, last](std::int64_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        if (bytes >= last->second && now - last->first < std::chrono::milliseconds(50))
            return;
        *last = {now, bytes};
        post(model, &Model::receiving, bytes);
    };
}

Received Model::arrivals(QPointer<Model> model) {
    // Called on the window's thread a few times a second at most: its loop looks that often.
    return [model](std::int64_t bytes) { post(model, &Model::arrived, bytes); };
}

Progress Model::reports(QPointer<Model> model) {
    // Called on the engine's thread: it only copies the report and posts it.
    return [model](Phase phase, std::int64_t done, std::int64_t total, std::string_view filename) {
        post([model, phase, done, total,
              name = QString::fromUtf8(filename.data(), static_cast<qsizetype>(filename.size()))] {
            // Tested before each write: a handler of one change may delete the Model.
            if (model)
                model->setPhase(phase);
            if (model)
                model->setDone(done);
            if (model)
                model->setTotal(total);
            if (model)
                model->setFilename(name);
            if (model)
                model->notePace();
        });
    };
}

Observers Model::observers(QPointer<Model> model) {
    // A fetch's bytes are posted like the reports, after the report that came before the fetch
    // and before the one after it; and what each object brought, and what the run downloads.
    return {reports(model), [model] { return received(model); },
            [model](std::int64_t bytes) { post(model, &Model::take, bytes); },
            [model](std::int64_t bytes) { post(model, &Model::plan, bytes); }};
}

WatchedFetch Model::counted(QPointer<Model> model, WatchedFetch fetch) {
    return [fetch = std::move(fetch), model](std::string_view name, std::stop_token stop,
                                             const Received& received) {
        Body body = fetch(name, std::move(stop), received);
        const bool object = isObject(name);
        post([model, object, bytes = static_cast<std::int64_t>(body.bytes.size()),
              manifest = name == manifestName] {
            if (!model)
                return;
            // The manifest's arrival ends the check for updates: a failure after it is the
            // update's.
            if (manifest)
                model->checked_ = true;
            model->alone(bytes, object);
        });
        return body;
    };
}

std::shared_ptr<Updater> Model::make() {
    if (noRoot_)
        std::rethrow_exception(noRoot_);
    const Bytes key = this->key();
    const QPointer<Model> model(this);
    // The launcher's own channel, or the transports given: chunks go through a window of
    // transfers as the settings "connections" and "maxRate" say; a value that does not read
    // leaves its default. The window tells of the bytes its transfers receive.
    Window window;
    if (ownChannel_ || transports_) {
        Transfers::Settings settings;
        settings.connections =
            parseConnections(platform_.setting(QStringLiteral("connections")).toStdString())
                .value_or(defaultConnections);
        settings.rate =
            parseRate(platform_.setting(QStringLiteral("maxRate")).toStdString()).value_or(0);
        settings.arrived = arrivals(model);
        window = transferWindow(hosts(), settings, {}, transports_);
    }
    // The launcher's own channel from each of its hosts, in the build's order.
    std::vector<WatchedFetch> fetches;
    if (ownChannel_)
        for (const Channel& host : hosts())
            fetches.push_back(counted(model, [&host](std::string_view name, std::stop_token stop,
                                                     const Received& watching) {
                return velmora::download(host, name, std::move(stop), watching);
            }));
    else
        fetches.push_back(counted(model, fetch_));
    Updater::Options options = observed(observers(model), fetches, std::move(window));
    options.verifier = verifier_;
    return Updater::create(root_, key, std::move(options));
}

void Model::begin(bool offline, std::stop_source stop) {
    try {
        if (!updater_)
            updater_ = make();
        // The result is posted after every report of the run, so it is applied after them.
        updater_->run(offline, stop.get_token(),
                      [model = QPointer<Model>(this), stop](std::filesystem::path bundle,
                                                            std::exception_ptr error) {
                          // Moved: the main thread then holds the only reference to the error.
                          post([model, stop, bundle = std::move(bundle), error = std::move(error)] {
                              if (model)
                                  model->finish(bundle, error, stop);
                          });
                      });
    } catch (...) {
        end(std::current_exception(), stop);
    }
}

void Model::finish(std::filesystem::path bundle, std::exception_ptr error, std::stop_source stop) {
    if (error)
        return end(error, stop);
    // A run that finished just before the player pressed Cancel must not open the game.
    if (stop.stop_requested())
        return end(std::make_exception_ptr(Cancelled()), stop);
    if (verifying_) {
        // Assembled anew: what was damaged, or behind the channel, is no longer.
        verified_ = reached_ == Phase::installing || reached_ == Phase::verifying ? Found::repaired
                                                                                  : Found::intact;
        return end(nullptr, stop);
    }
    stopPace();
    opening_ = true;
    setLaunching(true);
    try {
        platform_.open(bundle, [model = QPointer<Model>(this)](int status) {
            if (model)
                model->gameEnded(status);
        });
    } catch (...) {
        return end(std::current_exception(), stop);
    }
    opened();
}

void Model::opened() {
    // busy and launching stay true, the window hidden, while the game's first seconds are
    // watched and then while the launcher quits.
    setWatching(true);
    watchTimer_.start();
}

void Model::gameEnded(int status) {
    if (!watching_)
        return;
    watchTimer_.stop();
    if (well(status)) {
        platform_.terminate();
        return;
    }
    settle();
    setIssue(std::make_exception_ptr(Exited(status)));
    // Last: the window comes back with the issue in place.
    setWatching(false);
}

void Model::settle() {
    lookForUnfinished();
    setBusy(false);
    setLaunching(false);
    setPhase(std::nullopt);
    setTotal(0);
    clearDownload();
}

// The one end of every attempt that does not open the game.
void Model::end(std::exception_ptr error, const std::stop_source& stop) {
    const Cause::Kind kind = error ? cause(error).kind : Cause::cancelled;
    const bool stopped = stop.stop_requested() || (error && kind == Cause::cancelled);
    if (error && !stopped) {
        // A refusal that came at once is held back, so the attempt is seen; a stop meanwhile
        // ends it idle all the same.
        const auto shown = std::chrono::steady_clock::now() - began_;
        if (shown < shortestFailure) {
            QTimer::singleShot(
                std::chrono::ceil<std::chrono::milliseconds>(shortestFailure - shown), this,
                [this, error = std::move(error), stop] { end(error, stop); });
            return;
        }
        const bool refused = kind == Cause::verification || kind == Cause::undecodable;
        refusals_ = refused && !offline_ ? refusals_ + 1 : 0;
    }
    stopPace();
    settle();
    // done and filename keep the last report, so the window can say how far it got.
    if (stopped || !error) {
        if (stopped)
            verified_ = Found::nothing;
        else
            refusals_ = 0;
        emit changed();
        return;
    }
    setIssue(std::move(error));
}

} // namespace velmora
