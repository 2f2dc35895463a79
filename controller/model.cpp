#include "controller/model.h"

#include "engine/errors/cause.h"
#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/format/key.h"
#include "engine/format/names.h"
#include "engine/store/data_folder.h"
#include "platform/words.h"
#include "texts/texts.h"

#include <QPointer>
#include <QUrl>

#include <chrono>
#include <span>
#include <utility>

namespace velmora {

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
    : Model(platform, watchable(fetch), std::move(verifier), {}, parent) {
    ownChannel_ = !fetch;
}

Model::Model(Platform& platform, WatchedFetch fetch, std::filesystem::path verifier,
             Transports transports, QObject* parent)
    : QObject(parent), platform_(platform), fetch_(std::move(fetch)),
      transports_(std::move(transports)), verifier_(std::move(verifier)),
      uk_(platform.userDefault(QStringLiteral("uk"))) {
    // Without a data folder the window still opens; every attempt then ends with the reason.
    try {
        root_ = platform.dataFolder();
    } catch (const std::exception&) {
        noRoot_ = std::current_exception();
    }
    paceTimer_.setInterval(std::chrono::milliseconds(500));
    connect(&paceTimer_, &QTimer::timeout, this, &Model::showPace);
    watchTimer_.setSingleShot(true);
    watchTimer_.setInterval(watchFor);
    // The game ran through its first seconds: the launcher's part is done.
    connect(&watchTimer_, &QTimer::timeout, this, [this] { platform_.terminate(); });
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
    if (downloaded_.planned)
        state.download = *downloaded_.planned;
    state.noBrowser = noBrowser_;
    state.verified = verified_ == Found::intact     ? texts::State::Verified::intact
                     : verified_ == Found::repaired ? texts::State::Verified::repaired
                                                    : texts::State::Verified::none;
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

QString Model::figures(double done, double total, bool uk) const {
    return QString::fromStdString(
        texts::figures(uk, static_cast<std::int64_t>(done), static_cast<std::int64_t>(total)));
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

bool Model::exited() const {
    return issue_ && cause(issue_).kind == Cause::exited;
}

QString Model::label(const QString& kind) const {
    return QString::fromStdString(texts::button(uk_, kind.toStdString()));
}

void Model::visitSite() {
    const std::string_view site = texts::publisherSite();
    platform_.browse(QUrl(QStringLiteral("https://") +
                          QString::fromUtf8(site.data(), static_cast<qsizetype>(site.size()))),
                     [model = QPointer<Model>(this)] {
                         if (!model)
                             return;
                         model->noBrowser_ = true;
                         emit model->changed();
                     });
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
    attempt(offline, false);
}

void Model::verify() {
    attempt(false, true);
}

void Model::attempt(bool offline, bool verifying) {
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
    verifying_ = verifying;
    verified_ = Found::nothing;
    noBrowser_ = false;
    updating_ = installed();
    checked_ = false;
    reached_.reset();
    opening_ = false;
    began_ = std::chrono::steady_clock::now();
    clearDownload();
    paceOf_.reset();
    pace_.clear();
    paceTimer_.start();
    setBusy(true);
    setIssue(nullptr);
    setPhase(std::nullopt);
    setDone(0);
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

Bytes Model::key() const {
    const std::optional<QByteArray> resource =
        platform_.resource(QStringLiteral("publisher"), QStringLiteral("txt"));
    if (!resource)
        throw Failure(Failure::verification);
    return publisherKey(
        std::as_bytes(std::span(resource->constData(), static_cast<std::size_t>(resource->size()))),
        "publisher.txt");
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
void Model::setWatching(bool watching) {
    write(watching_, watching, &Model::watchingChanged);
}
void Model::setIssue(std::exception_ptr issue) {
    write(issue_, std::move(issue), &Model::issueChanged);
}

} // namespace velmora
