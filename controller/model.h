#pragma once

#include "engine/base/bytes.h"
#include "engine/net/download.h"
#include "engine/update/pace.h"
#include "engine/update/phase.h"
#include "engine/update/unfinished.h"
#include "engine/update/updater.h"
#include "engine/update/windowed.h"
#include "platform/platform.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

namespace velmora {

namespace texts {
struct State;
} // namespace texts

// The launcher's play controller: everything the window shows, and the one play attempt at a
// time that updates or checks the game, opens it and ends the launcher.
//
// Main thread only: every operation, every property read and write. The engine runs off the main
// thread; its progress reports and its result come back as queued calls.
//
// Every write of an observed property (uk, phase, done, total, filename, busy, issue, launching)
// emits that property's own signal and then changed(), also when the value did not change.
class Model : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool uk READ uk WRITE setUk NOTIFY ukChanged)
    Q_PROPERTY(QString phase READ phaseName NOTIFY phaseChanged)
    Q_PROPERTY(qint64 done READ done NOTIFY doneChanged)
    Q_PROPERTY(qint64 total READ total NOTIFY totalChanged)
    Q_PROPERTY(qint64 received READ received NOTIFY receivedChanged)
    Q_PROPERTY(QString filename READ filename NOTIFY filenameChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool launching READ launching NOTIFY launchingChanged)
    Q_PROPERTY(bool issue READ hasIssue NOTIFY issueChanged)
    Q_PROPERTY(bool installed READ installed NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(QString system READ system CONSTANT)
    Q_PROPERTY(QString pace READ pace NOTIFY paceChanged)
    Q_PROPERTY(QString unfinished READ unfinishedText NOTIFY changed)
    Q_PROPERTY(double unfinishedShare READ unfinishedShare NOTIFY changed)
    Q_PROPERTY(bool obsolete READ obsolete NOTIFY changed)

  public:
    // Reads the user default "uk" once; touches neither the network nor the data folder. fetch
    // and verifier go to Updater::create (empty: the engine's defaults). platform must outlive
    // the Model. When the platform has no data folder for the user, the Model still comes to be:
    // installed() is false and every attempt ends with the platform's error as its issue.
    //
    // Without a fetch the Model fetches with download() from the launcher's channel, watching
    // each fetch for received(); a fetch given here is not watched.
    explicit Model(Platform& platform, Fetch fetch = {}, std::filesystem::path verifier = {},
                   QObject* parent = nullptr);

    // As above, fetching through fetch, which reports the bytes received of the file under way
    // to its third argument as download() does, watched for received(). Any thread the engine
    // runs on.
    Model(Platform& platform, WatchedFetch fetch, std::filesystem::path verifier,
          QObject* parent = nullptr);
    ~Model() override;

    // The interface language: Ukrainian when true. Every write also stores the value under the
    // user default "uk".
    [[nodiscard]] bool uk() const { return uk_; }
    void setUk(bool uk);

    // The phase of the last progress report of the current attempt; absent until the first one.
    [[nodiscard]] std::optional<Phase> phase() const { return phase_; }
    // "" when absent, else the phase's name ("checking", "installing", "verifying").
    [[nodiscard]] QString phaseName() const;

    // Bytes over the whole build, from the last progress report.
    [[nodiscard]] qint64 done() const { return done_; }
    [[nodiscard]] qint64 total() const { return total_; }
    // Bytes received so far of the file being downloaded, beyond done: the window adds them to
    // done for display only, so the bar moves within a chunk. Not a progress report: it is reset
    // to 0 by every report and when an attempt begins or ends, and its writes emit only
    // receivedChanged(). Updated at most about twenty times a second.
    [[nodiscard]] qint64 received() const { return received_; }
    // The last path component of the file the last progress report named.
    [[nodiscard]] QString filename() const { return filename_; }

    [[nodiscard]] bool busy() const { return busy_; }           // an attempt is under way
    [[nodiscard]] bool launching() const { return launching_; } // the game is being opened

    // The error that ended the last attempt; null when there is none. Never a Cancelled.
    [[nodiscard]] std::exception_ptr issue() const { return issue_; }
    [[nodiscard]] bool hasIssue() const { return static_cast<bool>(issue_); }

    // Whether the data folder holds an installation as DataFolder::installed() tells it: an entry
    // of any kind at "active", a dangling link too. Tests the file system on every read.
    [[nodiscard]] bool installed() const;

    // The status lines for the state at this moment, in the current language.
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString detail() const;

    // The automatic first attempt: only the first call counts, and it plays online unless Shift
    // is held or an argument is exactly "--manage".
    Q_INVOKABLE void start();
    // Begins an attempt and returns at once; ignored while one is under way. When the game is
    // already running it brings it to the front and ends the launcher instead.
    Q_INVOKABLE void play(bool offline);
    // Asks the current attempt to stop; changes no property itself. The attempt then ends idle,
    // without an issue, and never opens the game.
    Q_INVOKABLE void cancel();
    // The platform and the machine's architecture, as the window's footer names them; the same
    // in both languages.
    [[nodiscard]] QString system() const;

    // english unless uk.
    Q_INVOKABLE QString t(const QString& english, const QString& ukrainian) const;

    // The rate of the download under way and the time the rest needs, in the current language
    // ("12.3 MB/s · 2 min left"): taken over the last few seconds, and empty while nothing is
    // being downloaded (copies from the installed build, the checks) or before the figures
    // hold. Looked at anew twice a second while an attempt is under way; paceChanged() follows
    // each change.
    [[nodiscard]] QString pace() const { return pace_; }

    // While no attempt is under way: what the data folder holds of a build that a stopped attempt
    // began, in the current language ("23% downloaded — continues where it stopped"), and that
    // share of the build (0 to 1); empty and 0 when there is none. The data folder is looked at
    // when start() is called and as each attempt ends, never downloading anything.
    [[nodiscard]] QString unfinishedText() const;
    [[nodiscard]] double unfinishedShare() const;

    // Whether the issue is the refusal of a launcher too old for the published build.
    [[nodiscard]] bool obsolete() const;

    // The title of a button beyond the window's own ("resume", "site"), in the current language.
    Q_INVOKABLE QString label(const QString& kind) const;
    // Opens the publisher's site in the desktop's browser.
    Q_INVOKABLE void visitSite();

    // The least time an attempt that fails stays on screen: a refusal that comes at once would
    // otherwise leave the window as it was, as if Retry had done nothing.
    static constexpr std::chrono::milliseconds shortestFailure{700};

  signals:
    void ukChanged();
    void phaseChanged();
    void doneChanged();
    void receivedChanged();
    void totalChanged();
    void filenameChanged();
    void busyChanged();
    void launchingChanged();
    void issueChanged();
    void paceChanged();
    void changed();

  private:
    // Stores value in field, then emits signal and changed().
    template <typename Value> void write(Value& field, Value value, void (Model::*signal)());
    void setPhase(std::optional<Phase> phase);
    void setDone(qint64 done);
    void setReceived(qint64 received);
    void setTotal(qint64 total);
    void setFilename(const QString& filename);
    void setBusy(bool busy);
    void setLaunching(bool launching);
    void setIssue(std::exception_ptr issue);
    // What the status texts are made of, as it stands.
    [[nodiscard]] texts::State state() const;

    // The play task's steps, each on the main thread.
    void begin(bool offline, std::stop_source stop);
    void finish(std::filesystem::path bundle, std::exception_ptr error, std::stop_source stop);
    void end(std::exception_ptr error, const std::stop_source& stop);
    [[nodiscard]] std::shared_ptr<Updater> make();
    // The publisher's key from the launcher's resource; Failure::verification when there is none.
    [[nodiscard]] Bytes key() const;
    // Looks at what the data folder holds of a build begun and not installed.
    void lookForUnfinished();
    // Counts bytes fetched from the channel and notes the pace.
    void addFetched(std::int64_t bytes);
    // The pace of the attempt under way: noted at every report, shown twice a second, ended with
    // the attempt.
    void notePace();
    void showPace();
    void stopPace();
    // What posts the bytes received of the fetches it watches to model, a few times a second at
    // most. Each fetch is watched with one of its own.
    [[nodiscard]] static Received received(QPointer<Model> model);
    // What posts the engine's reports to model, in the order made.
    [[nodiscard]] static Progress reports(QPointer<Model> model);

    Platform& platform_;
    WatchedFetch fetch_;
    bool ownChannel_ = false; // the launcher's channel, fetched with download() and the window
    std::filesystem::path verifier_;
    std::filesystem::path root_; // set once, by the constructor
    std::exception_ptr noRoot_;  // why the platform gave no data folder; then root_ is empty

    bool uk_ = false;
    std::optional<Phase> phase_;
    qint64 done_ = 0;
    qint64 received_ = 0;
    qint64 total_ = 0;
    QString filename_;
    bool busy_ = false;
    std::exception_ptr issue_;
    bool launching_ = false;
    bool offline_ = false; // the attempt under way, or the last one, plays offline
    // Of the attempt under way, or the last one: an installation was there when it began, the
    // manifest came, the phase of its last report, and whether it got as far as opening the game.
    bool updating_ = false;
    bool checked_ = false; // the channel's manifest came
    std::optional<Phase> reached_;
    bool opening_ = false;
    int refusals_ = 0;                            // attempts in a row that ended unverifiable
    std::chrono::steady_clock::time_point began_; // of the attempt under way

    Pace paceOf_;
    std::int64_t fetched_ = 0; // bytes of objects fetched by the attempt under way
    std::int64_t partial_ = 0; // of the fetch under way, not yet in fetched_
    QString pace_;
    QTimer paceTimer_;
    std::optional<Unfinished> unfinished_;

    std::shared_ptr<Updater> updater_; // made by the first attempt that gets that far, then kept
    std::optional<std::stop_source> task_; // the most recent attempt's cancellation
    bool started_ = false;
};

} // namespace velmora
