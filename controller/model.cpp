#include "controller/model.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/cause.h"
#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/format/key.h"
#include "engine/format/names.h"
#include "engine/store/data_folder.h"
#include "engine/update/settings.h"
#include "engine/update/windowed.h"
#include "platform/words.h"
#include "texts/texts.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <mutex>
#include <span>
#include <utility>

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

} // namespace

namespace {

// The fetch a Model is given, unwatched; or, without one, download() from the launcher's channel.
WatchedFetch watchable(Fetch fetch) {
    if (!fetch)
        return [](std::string_view name, std::stop_token stop, const Received& received) {
            return download(channel(), name, std::move(stop), received);
        };
    return [fetch = std::move(fetch)](std::string_view name, std::stop_token stop,
                                      const Received&) { return fetch(name, std::move(stop)); };
}

} // namespace

Model::Model(Platform& platform, Fetch fetch, std::filesystem::path verifier, QObject* parent)
    : Model(platform, watchable(fetch), std::move(verifier), parent) {
    ownChannel_ = !fetch;
}

Model::Model(Platform& platform, WatchedFetch fetch, std::filesystem::path verifier,
             QObject* parent)
    : QObject(parent), platform_(platform), fetch_(std::move(fetch)),
      verifier_(std::move(verifier)), uk_(platform.userDefault(QStringLiteral("uk"))) {
    // Without a data folder the window still opens; every attempt then ends with the reason.
    try {
        root_ = platform.dataFolder();
    } catch (const std::exception&) {
        noRoot_ = std::current_exception();
    }
    paceTimer_.setInterval(std::chrono::milliseconds(500));
    connect(&paceTimer_, &QTimer::timeout, this, &Model::showPace);
}

// A run still under way keeps its Updater; its reports and its result then find no Model.
Model::~Model() = default;

void Model::setUk(bool uk) {
    uk_ = uk;
    platform_.setUserDefault(QStringLiteral("uk"), uk);
    showPace();
    emit ukChanged();
    emit changed();
}

QString Model::phaseName() const {
    if (!phase_)
        return {};
    const std::string_view text = velmora::phaseName(*phase_);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool Model::installed() const {
    return !noRoot_ && DataFolder(root_).installed();
}

texts::State Model::state() const {
    texts::State state;
    state.uk = uk_;
    state.launching = launching_;
    state.busy = busy_;
    state.phase = phase_;
    state.issue = issue_;
    state.installed = installed();
    state.offline = offline_;
    state.refusals = refusals_;
    state.updating = updating_;
    state.checked = checked_;
    state.reached = reached_;
    state.opening = opening_;
    return state;
}

QString Model::title() const {
    return QString::fromStdString(texts::title(state()));
}

QString Model::detail() const {
    return QString::fromStdString(texts::detail(state()));
}

QString Model::system() const {
    return QString::fromStdString(words::footer());
}

QString Model::t(const QString& english, const QString& ukrainian) const {
    return uk_ ? ukrainian : english;
}

QString Model::unfinishedText() const {
    if (busy_ || !unfinished_ || unfinished_->total <= 0)
        return {};
    return QString::fromStdString(texts::unfinishedDownload(
        uk_, static_cast<int>(unfinished_->bytes * 100 / unfinished_->total)));
}

double Model::unfinishedShare() const {
    if (busy_ || !unfinished_ || unfinished_->total <= 0)
        return 0;
    return static_cast<double>(unfinished_->bytes) / static_cast<double>(unfinished_->total);
}

bool Model::obsolete() const {
    return issue_ && cause(issue_).kind == Cause::obsolete;
}

QString Model::label(const QString& kind) const {
    return QString::fromStdString(texts::button(uk_, kind.toStdString()));
}

void Model::visitSite() {
    const std::string_view site = texts::publisherSite();
    platform_.browse(QUrl(QStringLiteral("https://") +
                          QString::fromUtf8(site.data(), static_cast<qsizetype>(site.size()))));
}

void Model::lookForUnfinished() {
    const std::optional<Unfinished> before = std::exchange(unfinished_, std::nullopt);
    if (!noRoot_) {
        try {
            const Bytes raw = key();
            unfinished_ = unfinished(root_, PublicKey(raw));
        } catch (const std::exception&) {
            // Without a key no unfinished build can be read; the attempt will say why.
        }
    }
    // The window reads the unfinished download's line again when it changed: at the start no other
    // write may follow.
    if (before != unfinished_)
        emit changed();
}

void Model::start() {
    // Set before any test, so a start held back by Shift or "--manage" is still the only one.
    if (std::exchange(started_, true))
        return;
    lookForUnfinished();
    if (platform_.shiftHeld())
        return;
    if (platform_.arguments().contains(QStringLiteral("--manage")))
        return;
    play(false);
}

void Model::play(bool offline) {
    if (busy_)
        return;
    const std::vector<Platform::Process> running = platform_.running(QString::fromUtf8(
        bundleIdentifier.data(), static_cast<qsizetype>(bundleIdentifier.size())));
    if (!running.empty()) {
        platform_.activate(running.front());
        platform_.terminate();
        return;
    }
    offline_ = offline;
    updating_ = installed();
    checked_ = false;
    reached_.reset();
    opening_ = false;
    began_ = std::chrono::steady_clock::now();
    fetched_ = 0;
    paceOf_.reset();
    pace_.clear();
    paceTimer_.start();
    setBusy(true);
    setIssue(nullptr);
    setPhase(std::nullopt);
    setDone(0);
    setReceived(0);
    setTotal(0);
    setFilename({});

    // The previous task has ended (busy was false): its source is dropped, not stopped.
    const std::stop_source stop;
    task_ = stop;
    // The task begins once play has returned, from the event loop, as its own step.
    QMetaObject::invokeMethod(
        this, [this, offline, stop] { begin(offline, stop); }, Qt::QueuedConnection);
}

void Model::cancel() {
    if (task_)
        task_->request_stop();
}

Received Model::received(QPointer<Model> model) {
    // No more often than a screen needs, since a chunk arrives in hundreds of pieces, but the
    // first piece of a fetch at once: fewer bytes than the last posted are the next chunk's.
    auto last = std::make_shared<std::pair<std::chrono::steady_clock::time_point, std::int64_t>>();
    return [model, last](std::int64_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        if (bytes >= last->second && now - last->first < std::chrono::milliseconds(50))
            return;
        *last = {now, bytes};
        post([model, bytes] {
            if (model)
                model->setReceived(bytes);
        });
    };
}

Bytes Model::key() const {
    const std::optional<QByteArray> resource =
        platform_.resource(QStringLiteral("publisher"), QStringLiteral("txt"));
    if (!resource)
        throw Failure(Failure::verification);
    return publisherKey(
        std::as_bytes(std::span(resource->constData(), static_cast<std::size_t>(resource->size()))),
        "publisher.txt");
}

std::shared_ptr<Updater> Model::make() {
    if (noRoot_)
        std::rethrow_exception(noRoot_);
    const Bytes key = this->key();
    // A fetch's bytes are posted like the reports, after the report that came before the
    // fetch and before the one after it, which resets them; and what each object brought,
    // for the rate the window shows.
    const QPointer<Model> model(this);
    const Observers observers{reports(model), [model] { return received(model); },
                              [model](std::int64_t bytes) {
                                  post([model, bytes] {
                                      if (model)
                                          model->addFetched(bytes);
                                  });
                              }};
    // The launcher's own channel: chunks go through a window of transfers as the settings
    // "connections" and "maxRate" say; a value that does not read leaves its default. It watches
    // the chunk the run waits for, as a fetch on its own is watched.
    Window window;
    if (ownChannel_) {
        Transfers::Settings settings;
        settings.connections =
            parseConnections(platform_.setting(QStringLiteral("connections")).toStdString())
                .value_or(defaultConnections);
        settings.rate =
            parseRate(platform_.setting(QStringLiteral("maxRate")).toStdString()).value_or(0);
        window = transferWindow(channel(), settings, received(model));
    }
    // The manifest's arrival ends the check for updates: a failure after it is the update's.
    const WatchedFetch fetch = [fetch = fetch_, model](std::string_view name, std::stop_token stop,
                                                       const Received& received) {
        Body body = fetch(name, std::move(stop), received);
        if (name == manifestName)
            post([model] {
                if (model)
                    model->checked_ = true;
            });
        return body;
    };
    Updater::Options options = observed(observers, fetch, std::move(window));
    options.verifier = verifier_;
    return Updater::create(root_, key, std::move(options));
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
            // The fetch the report follows is over, or has not begun.
            if (model)
                model->setReceived(0);
            if (model)
                model->notePace();
        });
    };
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
    stopPace();
    opening_ = true;
    setLaunching(true);
    try {
        platform_.open(bundle);
    } catch (...) {
        return end(std::current_exception(), stop);
    }
    // busy and launching stay true while the launcher quits.
    platform_.terminate();
}

// The one end of every attempt that does not open the game.
void Model::end(std::exception_ptr error, const std::stop_source& stop) {
    const Cause::Kind kind = cause(error).kind;
    const bool stopped = stop.stop_requested() || kind == Cause::cancelled;
    if (!stopped) {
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
    lookForUnfinished();
    setBusy(false);
    setLaunching(false);
    setPhase(std::nullopt);
    setTotal(0);
    setReceived(0);
    // done and filename keep the last report, so the window can say how far it got.
    if (stopped)
        return;
    setIssue(std::move(error));
}

// Every write notifies, also one that leaves the value as it was: the window redraws from the
// current values either way.
template <typename Value> void Model::write(Value& field, Value value, void (Model::*signal)()) {
    field = std::move(value);
    emit(this->*signal)();
    emit changed();
}

void Model::setPhase(std::optional<Phase> phase) {
    // The pace of one phase says nothing of the next, whose done starts again.
    if (phase != phase_)
        paceOf_.reset();
    if (phase)
        reached_ = phase;
    write(phase_, phase, &Model::phaseChanged);
}
void Model::setDone(qint64 done) {
    write(done_, done, &Model::doneChanged);
}
void Model::setReceived(qint64 received) {
    received_ = received;
    partial_ = received;
    emit receivedChanged();
}

void Model::addFetched(std::int64_t bytes) {
    fetched_ += bytes;
    // The fetch it ended is in fetched_ now, whole.
    partial_ = 0;
    notePace();
}

void Model::notePace() {
    if (busy_)
        paceOf_.note(Pace::Clock::now(), fetched_ + partial_, done_ + received_, total_);
}

// The text is made on the timer's ticks (and a change of language) only: the reports of a run of
// small objects come by the thousand a second.
void Model::showPace() {
    if (!busy_)
        return;
    notePace();
    const auto now = Pace::Clock::now();
    QString pace = QString::fromStdString(texts::pace(uk_, paceOf_.rate(now), paceOf_.left(now)));
    if (pace != pace_) {
        pace_ = std::move(pace);
        emit paceChanged();
    }
}

void Model::stopPace() {
    paceTimer_.stop();
    pace_.clear();
    emit paceChanged();
}
void Model::setTotal(qint64 total) {
    write(total_, total, &Model::totalChanged);
}
void Model::setFilename(const QString& filename) {
    write(filename_, filename, &Model::filenameChanged);
}
void Model::setBusy(bool busy) {
    write(busy_, busy, &Model::busyChanged);
}
void Model::setLaunching(bool launching) {
    write(launching_, launching, &Model::launchingChanged);
}
void Model::setIssue(std::exception_ptr issue) {
    write(issue_, std::move(issue), &Model::issueChanged);
}

} // namespace velmora
