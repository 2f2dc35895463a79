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
// time that updates or checks the game, opens it, watches its first seconds and ends the
// launcher.
//
// Main thread only: every operation, every property read and write. The engine runs off the main
// thread; its progress reports and its result come back as queued calls.
//
// Every write of an observed property (uk, phase, done, total, filename, busy, issue, launching,
// watching) emits that property's own signal and then changed(), also when the value did not
// change.
class Model : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool uk READ uk WRITE setUk NOTIFY ukChanged)
    Q_PROPERTY(QString phase READ phaseName NOTIFY phaseChanged)
    Q_PROPERTY(qint64 done READ done NOTIFY doneChanged)
    Q_PROPERTY(qint64 total READ total NOTIFY totalChanged)
    Q_PROPERTY(qint64 received READ received NOTIFY receivedChanged)
    Q_PROPERTY(qint64 download READ download NOTIFY receivedChanged)
    Q_PROPERTY(qint64 downloaded READ downloaded NOTIFY receivedChanged)
    Q_PROPERTY(qint64 fetched READ fetched NOTIFY receivedChanged)
    Q_PROPERTY(QString filename READ filename NOTIFY filenameChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool launching READ launching NOTIFY launchingChanged)
    Q_PROPERTY(bool watching READ watching NOTIFY watchingChanged)
    Q_PROPERTY(bool issue READ hasIssue NOTIFY issueChanged)
    Q_PROPERTY(bool installed READ installed NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(QString system READ system CONSTANT)
    Q_PROPERTY(QString pace READ pace NOTIFY paceChanged)
    Q_PROPERTY(QString unfinished READ unfinishedText NOTIFY changed)
    Q_PROPERTY(double unfinishedShare READ unfinishedShare NOTIFY changed)
    Q_PROPERTY(bool obsolete READ obsolete NOTIFY changed)
    Q_PROPERTY(bool exited READ exited NOTIFY changed)
    Q_PROPERTY(bool noBrowser READ noBrowser NOTIFY changed)

  public:
    // Reads the user default "uk" once; touches neither the network nor the data folder. fetch
    // and verifier go to Updater::create (empty: the engine's defaults). platform must outlive
    // the Model. When the platform has no data folder for the user, the Model still comes to be:
    // installed() is false and every attempt ends with the platform's error as its issue.
    //
    // Without a fetch the Model fetches with download() from the launcher's channel, its chunks
    // through a window of transfers as the settings "connections" and "maxRate" say, and watches
    // each transfer for the download's figures; a fetch given here is not watched.
    explicit Model(Platform& platform, Fetch fetch = {}, std::filesystem::path verifier = {},
                   QObject* parent = nullptr);

    // As above, fetching through fetch, which reports the bytes received of the file under way
    // to its third argument as download() does, watched for the figures. Any thread the engine
    // runs on. With transports the chunks go through a window of transfers over what they make,
    // as the launcher's own channel does over HTTPS.
    Model(Platform& platform, WatchedFetch fetch, std::filesystem::path verifier,
          Transports transports = {}, QObject* parent = nullptr);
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

    // The download of the attempt under way, beside the reports, which it leaves as they are;
    // all 0 when no attempt is under way. Their writes emit only receivedChanged(), at most about
    // twenty times a second for each transfer.
    //
    // received: bytes received from the channel beyond those the run took: what the window adds
    // to done, for display only, so the bar moves within a chunk and with the chunks under way
    // ahead of it. download: the bytes the run downloads in all, once its window has opened and
    // they are known (0 before, and for a run without a window); downloaded: of those, how many
    // have been received, whole and under way; fetched: how many the run has taken.
    [[nodiscard]] qint64 received() const;
    [[nodiscard]] qint64 download() const { return downloaded_.planned.value_or(0); }
    [[nodiscard]] qint64 downloaded() const;
    [[nodiscard]] qint64 fetched() const { return downloaded_.taken; }

    // The last path component of the file the last progress report named.
    [[nodiscard]] QString filename() const { return filename_; }

    [[nodiscard]] bool busy() const { return busy_; }           // an attempt is under way
    [[nodiscard]] bool launching() const { return launching_; } // the game is being opened
    // The game was opened and the launcher watches its first seconds (watchFor), its window
    // hidden: busy and launching stay true meanwhile.
    [[nodiscard]] bool watching() const { return watching_; }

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
    //
    // Once the attempt has opened the game the launcher stays, its window hidden (watching()),
    // for watchFor: a game that ends in that time other than with status 0 brings the window
    // back with an Exited for its issue; one that runs on, or ends with 0, ends the launcher.
    Q_INVOKABLE void play(bool offline);
    // An attempt online that checks the installation (and repairs or updates it as play does)
    // but does not open the game: it ends idle, saying what it found.
    Q_INVOKABLE void verify();
    // Asks the current attempt to stop; changes no property itself. The attempt then ends idle,
    // without an issue, and never opens the game.
    Q_INVOKABLE void cancel();
    // The platform and the machine's architecture, as the window's footer names them; the same
    // in both languages.
    [[nodiscard]] QString system() const;

    // english unless uk.
    Q_INVOKABLE QString t(const QString& english, const QString& ukrainian) const;

    // The progress figures for done bytes of total in the language uk says ("61 / 300 MB     20%",
    // "61 / 300 МБ     20%"); the window passes the bytes as doubles, exact below 2^53, and the
    // language it reads from uk(), so that its binding is one of the language too.
    Q_INVOKABLE QString figures(double done, double total, bool uk) const;

    // The rate of the download under way and the time the rest needs, in the current language
    // ("12.3 MB/s · 2 min left"), as Pace gives them: empty while nothing is being downloaded
    // (copies from the installed build, the checks) or before the figures hold. The time left is
    // of the download once its size is known, else of the build. Looked at anew twice a second
    // while an attempt is under way; paceChanged() follows each change.
    [[nodiscard]] QString pace() const { return pace_; }

    // While no attempt is under way: what the data folder holds of a build that a stopped attempt
    // began, in the current language ("23% downloaded — continues where it stopped"), and that
    // share of the build (0 to 1); empty and 0 when there is none. The data folder is looked at
    // when start() is called and as each attempt ends, never downloading anything.
    [[nodiscard]] QString unfinishedText() const;
    [[nodiscard]] double unfinishedShare() const;

    // Whether the issue is the refusal of a launcher too old for the published build.
    [[nodiscard]] bool obsolete() const;
    // Whether the issue is the game's end at its start.
    [[nodiscard]] bool exited() const;
    // Whether the publisher's site was asked for and the desktop had no browser for it: the
    // detail then gives the address to copy. Cleared as the next attempt begins.
    [[nodiscard]] bool noBrowser() const { return noBrowser_; }

    // The title of a button beyond the window's own ("resume", "site", "verify"), in the current
    // language.
    Q_INVOKABLE QString label(const QString& kind) const;
    // Opens the publisher's site in the desktop's browser.
    Q_INVOKABLE void visitSite();

    // The least time an attempt that fails stays on screen: a refusal that comes at once would
    // otherwise leave the window as it was, as if Retry had done nothing.
    static constexpr std::chrono::milliseconds shortestFailure{700};
    // How long the launcher watches a game it opened before it ends: a game that fails to start
    // (a missing library, a crash as it loads) ends well within it.
    static constexpr std::chrono::milliseconds watchFor{5000};

  signals:
    void ukChanged();
    void phaseChanged();
    void doneChanged();
    void receivedChanged();
    void totalChanged();
    void filenameChanged();
    void busyChanged();
    void launchingChanged();
    void watchingChanged();
    void issueChanged();
    void paceChanged();
    void changed();

  private:
    // Stores value in field, then emits signal and changed().
    template <typename Value> void write(Value& field, Value value, void (Model::*signal)());
    void setPhase(std::optional<Phase> phase);
    void setDone(qint64 done);
    void setTotal(qint64 total);
    void setFilename(const QString& filename);
    void setBusy(bool busy);
    void setLaunching(bool launching);
    void setWatching(bool watching);
    void setIssue(std::exception_ptr issue);
    // What the status texts are made of, as it stands.
    [[nodiscard]] texts::State state() const;

    // The play task's steps, each on the main thread.
    void attempt(bool offline, bool verifying);
    void begin(bool offline, std::stop_source stop);
    void finish(std::filesystem::path bundle, std::exception_ptr error, std::stop_source stop);
    // The game opened: watched for its first seconds.
    void opened();
    void gameEnded(int status);
    void end(std::exception_ptr error, const std::stop_source& stop);
    // The window at rest after an attempt: nothing under way, no phase, no download; done and
    // filename keep the last report, so the window can say how far it got.
    void settle();
    [[nodiscard]] std::shared_ptr<Updater> make();
    // The publisher's key from the launcher's resource; Failure::verification when there is none.
    [[nodiscard]] Bytes key() const;
    // Looks at what the data folder holds of a build begun and not installed.
    void lookForUnfinished();

    // The download's counts (figures.cpp): each records what arrived and notes the pace.
    void receiving(std::int64_t bytes); // of the file fetched on its own under way
    void alone(std::int64_t bytes, bool object);
    void arrived(std::int64_t bytes); // by the window's transfers
    void take(std::int64_t bytes);
    void plan(std::int64_t bytes);
    void clearDownload();
    // The pace of the attempt under way: noted at every report and arrival, shown twice a
    // second, ended with the attempt.
    void notePace();
    void showPace();
    void stopPace();

    // What posts the engine's reports and the download's counts to model, in the order made, a
    // few times a second at most for the bytes under way of each transfer.
    [[nodiscard]] static Progress reports(QPointer<Model> model);
    [[nodiscard]] static Received received(QPointer<Model> model);
    [[nodiscard]] static Received arrivals(QPointer<Model> model);
    [[nodiscard]] static Observers observers(QPointer<Model> model);
    // fetch, telling model of each file it brings whole.
    [[nodiscard]] static WatchedFetch counted(QPointer<Model> model, WatchedFetch fetch);

    Platform& platform_;
    WatchedFetch fetch_;
    bool ownChannel_ = false; // the launcher's channel, fetched with download() and the window
    Transports transports_;   // a window's transports for a fetch given
    std::filesystem::path verifier_;
    std::filesystem::path root_; // set once, by the constructor
    std::exception_ptr noRoot_;  // why the platform gave no data folder; then root_ is empty

    bool uk_ = false;
    std::optional<Phase> phase_;
    qint64 done_ = 0;
    qint64 total_ = 0;
    QString filename_;
    bool busy_ = false;
    std::exception_ptr issue_;
    bool launching_ = false;
    bool watching_ = false;
    bool offline_ = false;   // the attempt under way, or the last one, plays offline
    bool verifying_ = false; // the attempt under way only verifies
    // Of the attempt under way, or the last one: an installation was there when it began, the
    // manifest came, the phase of its last report, and whether it got as far as opening the game.
    bool updating_ = false;
    bool checked_ = false;
    std::optional<Phase> reached_;
    bool opening_ = false;
    int refusals_ = 0;                            // attempts in a row that ended unverifiable
    std::chrono::steady_clock::time_point began_; // of the attempt under way
    // What the last attempt that only verified found, until the next attempt.
    enum class Found { nothing, intact, repaired };
    Found verified_ = Found::nothing;
    bool noBrowser_ = false;

    // The download of the attempt under way, in bytes.
    Downloaded downloaded_;

    Pace paceOf_;
    QString pace_;
    QTimer paceTimer_;
    QTimer watchTimer_; // the game's first seconds
    std::optional<Unfinished> unfinished_;

    std::shared_ptr<Updater> updater_; // made by the first attempt that gets that far, then kept
    std::optional<std::stop_source> task_; // the most recent attempt's cancellation
    bool started_ = false;
};

} // namespace velmora
