/*
 * Checks the texts of the launcher's window, in English and in Ukrainian, against tables of window
 * states. The helpers at the top make exceptions of the kinds the engine raises, and the tables
 * put them into a State together with the flags around them. The loops ask title() or detail() for
 * the English text, set uk on the same State and ask again, so a row shows both that the right
 * text is chosen and that the language has no part in the choice. Later tests call pace(),
 * figures(), button() and unfinishedDownload() directly, with the language as the first argument.
 * The tests share only the constant site, so they can run in any order.
 */
#include "texts/texts.h"

#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/exited.h"
#include "engine/errors/failure.h"
#include "engine/errors/network.h"
#include "engine/errors/nokey.h"
#include "engine/errors/nospace.h"
#include "engine/errors/refused.h"
#include "engine/net/download.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora::texts {
namespace {

// Yields the JSON library's own exception for a text cut off after its first key. parse() throws
// before unused is initialised, the handler catches by the library's base class, and
// current_exception() keeps the derived type, so detail() gets a genuine decoding error and not an
// imitation.
std::exception_ptr decoding() {
    try {
        const nlohmann::json unused = nlohmann::json::parse("{\"build\":");
    } catch (const nlohmann::json::exception&) {
        return std::current_exception();
    }
    // Reached only if the parser accepted the text. A null pointer means "no issue", so the rows
    // that use decoding() would then get the idle text and fail, instead of passing by chance.
    return nullptr;
}

// Wraps the exception without throwing it. An exception_ptr shares ownership of what it points to,
// so a row, its State and the copies of that State can all hold the same Failure, and looking at
// it does not use it up.
std::exception_ptr failure(Failure::Kind kind) {
    return std::make_exception_ptr(Failure(kind));
}

// The error of a POSIX call that failed with error on path, as the engine raises it.
std::exception_ptr failedAt(int error, const std::filesystem::path& path) {
    // Going through throwErrno() rather than building the exception here keeps the rows tied to
    // the engine: if it changes the type it throws or the way it stores the path, the expectations
    // on detail() notice.
    try {
        throwErrno(error, path);
    } catch (const std::system_error&) {
        // The handler names the base class, but the pointer returned refers to the exception as it
        // was thrown, with its derived type and the data it carries.
        return std::current_exception();
    }
}

// Both parts can be absent: nullopt stands for a shortage without a known size, and an empty
// folder for one without a known place. The rows of detailOfSystemErrorsAndOfNoSpace go through
// all four combinations.
std::exception_ptr full(std::optional<std::int64_t> missing, const std::filesystem::path& folder) {
    return std::make_exception_ptr(NoSpace(missing, folder));
}

// Read from the code under test, so that texts with the address in them match whatever site the
// build names. chooserAndSite compares the value itself with the build's macro.
const std::string site(publisherSite());

// The rows fix the order in which title() decides: launching comes before an issue, an issue
// before busy, and busy before the idle texts. A change that reorders these checks fails on the
// rows where two of them hold at once.
TEST(Texts, titleRows) {
    // One exception serves both rows that need an issue; its kind does not matter to them, only
    // that there is one.
    const auto issue = failure(Failure::busy);
    struct Case {
        const char* name;
        // The rows fill it by position: uk, launching, busy, phase, issue, installed. A field
        // inserted among these six in State would shift the values of this table and of the two
        // detail tables that use the same form, possibly without a compile error between
        // neighbouring bools.
        State state; // uk is set by the test
        const char* english;
        const char* ukrainian;
    };
    // Two idle rows guard against leftovers. With busy false, a phase of checking must not bring
    // back "Checking game files", and a Cancelled in issue must read as if issue were null,
    // because stopping is the player's own choice and not a failure.
    const Case cases[] = {
        {"launching wins over an issue",
         {false, true, true, Phase::installing, issue, true},
         "Starting the game",
         "Запускаємо гру"},
        {"issue before any report",
         {false, false, false, std::nullopt, issue, true},
         "Couldn’t check for updates",
         "Не вдалося перевірити оновлення"},
        {"busy before any report",
         {false, false, true, std::nullopt, nullptr, true},
         "Checking for updates",
         "Шукаємо оновлення"},
        {"checking",
         {false, false, true, Phase::checking, nullptr, false},
         "Checking game files",
         "Перевіряємо файли гри"},
        {"installing",
         {false, false, true, Phase::installing, nullptr, false},
         "Installing game files",
         "Встановлюємо файли гри"},
        {"verifying",
         {false, false, true, Phase::verifying, nullptr, false},
         "Verifying installation",
         "Перевіряємо встановлення"},
        {"idle, installed",
         {false, false, false, std::nullopt, nullptr, true},
         "Ready to play",
         "Готово до гри"},
        {"idle, not installed",
         {false, false, false, Phase::checking, nullptr, false},
         "Install the game",
         "Встановлення гри"},
        {"a cancellation is no issue",
         {false, false, false, std::nullopt, std::make_exception_ptr(Cancelled()), false},
         "Install the game",
         "Встановлення гри"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the table is const and uk is changed below.
        State state = c.state;
        EXPECT_EQ(c.english, title(state));
        // Only the language changes between the two calls, so a Ukrainian text that fails alone
        // points to the wording and not to the choice of the text.
        state.uk = true;
        EXPECT_EQ(c.ukrainian, title(state));
    }
}

// A wait status as waitpid() gives it for a child that exits with code, or is ended by signal.
int waited(int code, int signal) {
    // A real child is used because the layout of a wait status belongs to the platform. Exited
    // thus gets the encoded value that a launched game would give, not the bare code or signal
    // number.
    const pid_t child = ::fork();
    // The child must not return from here, or a second copy of the test program would go on
    // running the tests. It leaves by the signal or by _exit(), which, unlike exit(), runs no exit
    // handlers and does not flush output buffers copied from the parent.
    if (child == 0) {
        // Signal 0 stands for "no signal": waited(3, 0) exits with status 3, while waited(0,
        // SIGABRT) is ended by the signal and its code 0 is not used.
        if (signal != 0) {
            // The child inherits the parent's signal handling. Without the default action back in
            // place, a signal handled or ignored there might not end the child, and the status
            // would tell of an exit instead.
            std::signal(signal, SIG_DFL);
            std::raise(signal);
        }
        ::_exit(code);
    }
    // waitpid() blocks until the child has ended and also reaps it, so no zombie process stays
    // behind for the rest of the run.
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// The headline of an issue says what failed; the one of an install says whether it installs or
// updates, and how much it downloads once that is known.
TEST(Texts, theHeadlineSaysWhatFailedAndWhatIsDownloaded) {
    // The same network error appears in several rows with different flags around it, which shows
    // that the headline comes from how far the run got and not from the error.
    const auto network = std::make_exception_ptr(NetworkError(7, "Couldn't connect"));
    struct Case {
        const char* name;
        std::exception_ptr issue;
        bool busy;
        std::optional<Phase> phase; // while busy: of the last report; else: the one reached
        // Decides between "update" and "install" in the headline, for a failed run as well as for
        // a running one.
        bool updating;
        bool checked; // the manifest came
        // Set once the run has gone on to open the game. It outranks the phase reached: the
        // ENOEXEC row has reached verifying, yet reads "Couldn’t launch the game" and not
        // "Couldn’t install the game".
        bool opening;
        bool offline;
        std::optional<std::int64_t> download;
        const char* english;
        const char* ukrainian;
    };
    // Named empty values, so that a row of mostly bools shows which column is left out.
    const std::optional<Phase> none;
    const std::optional<std::int64_t> unknown;
    // For a failed run, checked is false in the first row, which gives "Couldn’t check for
    // updates" even though updating is true. With the manifest there, a run that reached checking
    // failed to launch, while installing, verifying or no phase at all gives install or update.
    // Exited has a headline of its own, with the signal or the status decoded: 6 for SIGABRT, 3
    // for the plain exit. For a running install, 29'500'001 bytes read as 30 MB and 1'150'000'000
    // as 1.2 GB, with a decimal comma in Ukrainian; a download of 0 is left out, since "0 MB to
    // download" would say nothing.
    const Case cases[] = {
        {"no manifest came", network, false, none, true, false, false, false, unknown,
         "Couldn’t check for updates", "Не вдалося перевірити оновлення"},
        {"an install", network, false, Phase::installing, false, true, false, false, unknown,
         "Couldn’t install the game", "Не вдалося встановити гру"},
        {"an install's last check", failure(Failure::verification), false, Phase::verifying, false,
         true, false, false, unknown, "Couldn’t install the game", "Не вдалося встановити гру"},
        {"an update's slot, before any report", network, false, none, true, true, false, false,
         unknown, "Couldn’t update the game", "Не вдалося оновити гру"},
        {"an update", network, false, Phase::installing, true, true, false, false, unknown,
         "Couldn’t update the game", "Не вдалося оновити гру"},
        {"the installation's check", failure(Failure::verification), false, Phase::checking, true,
         true, false, false, unknown, "Couldn’t launch the game", "Не вдалося запустити гру"},
        {"opening the game",
         std::make_exception_ptr(std::system_error(ENOEXEC, std::generic_category(), "Velmora")),
         false, Phase::verifying, false, true, true, false, unknown, "Couldn’t launch the game",
         "Не вдалося запустити гру"},
        {"offline with nothing installed", failure(Failure::offline), false, none, false, false,
         false, true, unknown, "Couldn’t launch the game", "Не вдалося запустити гру"},
        {"the game was killed", std::make_exception_ptr(Exited(waited(0, SIGABRT))), false,
         Phase::checking, true, true, true, false, unknown,
         "The game closed unexpectedly (signal 6)", "Гра несподівано закрилася (сигнал 6)"},
        {"the game exited", std::make_exception_ptr(Exited(waited(3, 0))), false, Phase::checking,
         true, true, true, false, unknown, "The game closed unexpectedly (status 3)",
         "Гра несподівано закрилася (код 3)"},
        {"installing, the download not known yet", nullptr, true, Phase::installing, false, true,
         false, false, unknown, "Installing game files", "Встановлюємо файли гри"},
        {"installing 305 MB", nullptr, true, Phase::installing, false, true, false, false,
         305'000'000, "Installing · 305 MB to download", "Встановлюємо · 305 МБ до завантаження"},
        {"updating, the download not known yet", nullptr, true, Phase::installing, true, true,
         false, false, unknown, "Updating the game", "Оновлюємо гру"},
        {"updating 30 MB", nullptr, true, Phase::installing, true, true, false, false, 29'500'001,
         "Updating · 30 MB to download", "Оновлюємо · 30 МБ до завантаження"},
        {"updating 1.2 GB", nullptr, true, Phase::installing, true, true, false, false,
         1'150'000'000, "Updating · 1.2 GB to download", "Оновлюємо · 1,2 ГБ до завантаження"},
        {"updating by copies alone", nullptr, true, Phase::installing, true, true, false, false, 0,
         "Updating the game", "Оновлюємо гру"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that no flag of the row before remains and the fields
        // without a column keep their defaults.
        State state;
        state.issue = c.issue;
        // The conditional on the next line yields a reference to one of two fields: a busy row
        // sets phase, the last report, and a finished one sets reached. The other field stays
        // empty, as the table has one column for both.
        state.busy = c.busy;
        (c.busy ? state.phase : state.reached) = c.phase;
        state.updating = c.updating;
        state.checked = c.checked;
        state.opening = c.opening;
        state.offline = c.offline;
        state.download = c.download;
        EXPECT_EQ(c.english, title(state));
        state.uk = true;
        EXPECT_EQ(c.ukrainian, title(state));
    }
}

TEST(Texts, detailRows) {
    // Kept once because two kinds of issue must give the very same words: a failed verification
    // and a manifest that does not decode, neither of which the player can tell apart or treat
    // differently.
    const std::string verification = "Game data could not be verified. Please retry.";
    const std::string verificationUk = "Не вдалося перевірити файли гри. Повторіть спробу.";
    // Shared by the network error and by Failure::offline, whose rows leave State::offline false.
    // With that flag set the text gets a sentence in front, as eachRefusalGivesItsOwnReason
    // checks.
    const std::string connection = "Check your internet connection and try again.";
    const std::string connectionUk = "Перевірте з’єднання з інтернетом і повторіть спробу.";
    struct Case {
        const char* name;
        std::exception_ptr issue;
        bool launching;
        bool busy;
        std::string english;
        std::string ukrainian;
    };
    // An exception that detail() has no text for shows its own what(), the same in both languages.
    // The thrown int 42 has no what() at all, so the row needs a handler for any type; without one
    // the exception would escape from detail(). Launching and checking for updates give an empty
    // text, not the idle one, because the idle sentence speaks of what happens before a game. A
    // Cancelled falls through to that idle sentence.
    const Case cases[] = {
        {"verification", failure(Failure::verification), false, false, verification,
         verificationUk},
        {"manifest that does not decode", decoding(), false, false, verification, verificationUk},
        {"obsolete", failure(Failure::obsolete), false, false,
         "Download the latest launcher from " + site + ".",
         "Завантажте новий лаунчер із " + site + "."},
        {"no space", failure(Failure::noSpace), false, false,
         "Free up space on your computer and try again.",
         "Звільніть місце на комп’ютері і повторіть спробу."},
        {"busy", failure(Failure::busy), false, false,
         "Another program is updating the game. Try again when it has finished.",
         "Гру оновлює інша програма. Повторіть спробу, коли вона завершить."},
        {"network", std::make_exception_ptr(NetworkError(6, "Could not resolve host")), false,
         false, connection, connectionUk},
        {"offline", failure(Failure::offline), false, false, connection, connectionUk},
        {"other error, untranslated", std::make_exception_ptr(std::runtime_error("disk on fire")),
         false, false, "disk on fire", "disk on fire"},
        {"not even a std::exception", std::make_exception_ptr(42), false, false, "Unknown error",
         "Невідома помилка"},
        {"an issue wins over busy", failure(Failure::busy), false, true,
         "Another program is updating the game. Try again when it has finished.",
         "Гру оновлює інша програма. Повторіть спробу, коли вона завершить."},
        {"launching", nullptr, true, true, "", ""},
        {"checking for updates: no download to keep", nullptr, false, true, "", ""},
        {"idle", nullptr, false, false, "Updates are checked automatically before each game.",
         "Лаунчер перевіряє оновлення перед кожною грою."},
        {"a cancellation's text is never shown", std::make_exception_ptr(Cancelled()), false, false,
         "Updates are checked automatically before each game.",
         "Лаунчер перевіряє оновлення перед кожною грою."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The phase is nullopt in every row, so the busy ones stand for the time before the first
        // report. The loop after this one covers the phases.
        State state{false, c.launching, c.busy, std::nullopt, c.issue, false};
        EXPECT_EQ(c.english, detail(state));
        state.uk = true;
        EXPECT_EQ(c.ukrainian, detail(state));
    }
    // That completed downloads are kept is said while installing alone.
    for (const Phase phase : {Phase::checking, Phase::installing, Phase::verifying}) {
        SCOPED_TRACE(phaseName(phase));
        // No issue and no launching here, as either would decide the text before the phase is
        // looked at.
        State state;
        state.busy = true;
        state.phase = phase;
        // Checking and verifying expect an empty string: stopping them leaves no partial download
        // that the sentence could be about.
        EXPECT_EQ(phase == Phase::installing ? "Completed downloads are saved if you stop." : "",
                  detail(state));
    }
}

// Each refusal that used to read as the internet being down, or as damaged data, gives its own
// reason first, then what to do where that helps.
TEST(Texts, eachRefusalGivesItsOwnReason) {
    // Each certificate error has the same curl code and the same message, so the verify result,
    // passed as the third argument, is all that detail() can tell them apart by.
    const auto certificate = [](long result) {
        return std::make_exception_ptr(
            NetworkError(CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem", result));
    };
    const std::string connection = "Check your internet connection and try again.";
    const std::string connectionUk = "Перевірте з’єднання з інтернетом і повторіть спробу.";
    // Without closing punctuation, because the rows go on in two ways: with ": " and a reason, or
    // with a bare "." when the reason would not help the player.
    const std::string verify = "The update server’s certificate could not be verified";
    const std::string verifyUk = "Не вдалося перевірити сертифікат сервера оновлень";
    struct Case {
        const char* name;
        std::exception_ptr issue;
        bool offline;
        std::string english;
        std::string ukrainian;
    };
    // Some rows differ in one value only. Status 404 for "current.vlm" means a channel without a
    // build, while 404 for "objects/ab" and 503 for "current.vlm" both give the general refusal
    // with its number, so name and status decide together. Status 0 has no number worth showing
    // and falls back to the connection text. Two different OpenSSL results, a missing issuer and a
    // self-signed certificate, share one sentence. X509_V_ERR_UNSPECIFIED reads as a certificate
    // for another server, and must not be merged with the results that give no reason.
    const Case cases[] = {
        {"an expired certificate", certificate(X509_V_ERR_CERT_HAS_EXPIRED), false,
         verify + ": expired.", verifyUk + ": строк його дії минув."},
        {"a certificate not yet valid", certificate(X509_V_ERR_CERT_NOT_YET_VALID), false,
         verify + ": not yet valid.", verifyUk + ": строк його дії ще не почався."},
        {"an authority not trusted", certificate(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
         false, verify + ": issued by an authority the launcher does not trust.",
         verifyUk + ": його видав центр, якому лаунчер не довіряє."},
        {"a self-signed certificate", certificate(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT), false,
         verify + ": issued by an authority the launcher does not trust.",
         verifyUk + ": його видав центр, якому лаунчер не довіряє."},
        {"another host's, as curl's own check finds it", certificate(X509_V_ERR_UNSPECIFIED), false,
         verify + ": issued for another server.", verifyUk + ": його видано для іншого сервера."},
        {"a revoked certificate", certificate(X509_V_ERR_CERT_REVOKED), false,
         verify + ": revoked.", verifyUk + ": його відкликано."},
        {"a reason the player cannot act on", certificate(X509_V_ERR_INVALID_PURPOSE), false,
         verify + ".", verifyUk + "."},
        {"certificates to trust that could not be read",
         std::make_exception_ptr(
             NetworkError(CURLE_SSL_CACERT_BADFILE, "error setting", 0, "/etc/velmora/ca.pem")),
         false, "The certificates to trust could not be read: /etc/velmora/ca.pem",
         "Не вдалося прочитати сертифікати для довіри: /etc/velmora/ca.pem"},
        {"no connection", std::make_exception_ptr(NetworkError(CURLE_COULDNT_CONNECT, "refused")),
         false, connection, connectionUk},
        {"a channel without a build", std::make_exception_ptr(Refused(404, "current.vlm")), false,
         "The update channel has no build of the game yet. Try again later.",
         "У каналі оновлень ще немає збірки гри. Спробуйте пізніше."},
        {"an object missing", std::make_exception_ptr(Refused(404, "objects/ab")), false,
         "The update server refused the request (HTTP 404). Try again later.",
         "Сервер оновлень відхилив запит (HTTP 404). Спробуйте пізніше."},
        {"a server error", std::make_exception_ptr(Refused(503, "current.vlm")), false,
         "The update server refused the request (HTTP 503). Try again later.",
         "Сервер оновлень відхилив запит (HTTP 503). Спробуйте пізніше."},
        {"a body too long", std::make_exception_ptr(Refused(0, "objects/ab")), false, connection,
         connectionUk},
        {"offline with nothing installed", failure(Failure::offline), true,
         "Nothing is installed yet. " + connection, "Гру ще не встановлено. " + connectionUk},
        {"a key file without a key", std::make_exception_ptr(NoKey("/home/ann/publisher.key")),
         false, "The publisher’s key file holds no key: /home/ann/publisher.key",
         "Файл ключа видавця не містить ключа: /home/ann/publisher.key"},
        {"the game ended at its start", std::make_exception_ptr(Exited(waited(0, SIGABRT))), false,
         "The game ended right after it started. Verify checks the game files and repairs them.",
         "Гра завершилася одразу після запуску. «Перевірити» перевірить файли гри й відновить "
         "їх."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        state.issue = c.issue;
        // Changes the text of Failure::offline only: "Nothing is installed yet." goes in front of
        // the usual advice, which stays word for word the same.
        state.offline = c.offline;
        EXPECT_EQ(c.english, detail(state));
        state.uk = true;
        EXPECT_EQ(c.ukrainian, detail(state));
    }
}

// The reason of a system error comes first, in the window's language where the window knows it,
// then the path, shortened in the middle; the no-space refusal says how much and where.
TEST(Texts, detailOfSystemErrorsAndOfNoSpace) {
    // 30 characters, so within the bound of 36 and shown whole. Adding "/active" makes 37, and the
    // row with it must lose "ann": "/home/…/.local/share/velmora/active" has 35.
    const std::string data = "/home/ann/.local/share/velmora";
    // 73 characters. "/home/…" takes 7 and "/Contents/Resources/world.pak" 29, which fills the 36
    // exactly; "/Velmora.app" in front would need 12 more. The Cyrillic path below comes to 33
    // characters when cut, and one more folder, "/Ігри", would make 38. Counting bytes would cut
    // it much shorter, or even inside a letter.
    const std::string deep = data + "/A/Velmora.app/Contents/Resources/world.pak";
    // The first folder and as many of the last, whole, as fit in 36 characters.
    const std::string shortDeep = "/home/…/Contents/Resources/world.pak";
    // 55 characters, 92 bytes: cut by characters.
    const std::string cyrillic = "/home/ганна/Завантаження/Ігри/Велмора/дані/ще/одна/тека";
    // Asked from the C++ library, since the wording of a system message differs between platforms.
    // The window has no translation for this error, so the same words are expected in both
    // languages.
    const std::string unknown = std::generic_category().message(ENOEXEC);
    struct Case {
        const char* name;
        std::exception_ptr issue;
        std::string english;
        std::string ukrainian;
    };
    // Folders at the end are taken first, then any room goes to those at the start:
    // "/home/…/Contents/world.pak" has 26 characters, "/Velmora.app" would make 38, but "/ann"
    // gives 30. A last name too long keeps its end: 7 for "/home/…", then 28 of the x and the y. A
    // text without folders keeps 11 characters, the mark and the last 24. The path "/tmp/%1%2%"
    // must come out unchanged, so text put into a message is not searched for marks again. Sizes
    // round up, lest the player free too little: 345'000'001 bytes give 346 MB, and 999'500'000
    // give 1.0 GB, not 1000 MB.
    const Case cases[] = {
        {"read-only, a long path", failedAt(EROFS, deep), "Read-only file system: " + shortDeep,
         "Файлова система лише для читання: " + shortDeep},
        {"permission denied", failedAt(EACCES, data), "Permission denied: " + data,
         "Доступ заборонено: " + data},
        {"operation not permitted", failedAt(EPERM, data), "Permission denied: " + data,
         "Доступ заборонено: " + data},
        {"no such file, a path one character over the bound", failedAt(ENOENT, data + "/active"),
         "No such file or folder: /home/…/.local/share/velmora/active",
         "Немає такого файлу чи папки: /home/…/.local/share/velmora/active"},
        {"a path with room left: folders after the first come back",
         failedAt(ENOENT, data + "/A/Velmora.app/Contents/world.pak"),
         "No such file or folder: /home/ann/…/Contents/world.pak",
         "Немає такого файлу чи папки: /home/ann/…/Contents/world.pak"},
        {"a last name too long for the line: its end",
         failedAt(ENOENT, "/home/" + std::string(40, 'x') + "y"),
         "No such file or folder: /home/…" + std::string(28, 'x') + "y",
         "Немає такого файлу чи папки: /home/…" + std::string(28, 'x') + "y"},
        {"a text without folders: its middle goes",
         std::make_exception_ptr(std::system_error(EIO, std::generic_category(),
                                                   std::string(20, 'a') + std::string(20, 'b'))),
         "Input/output error: " + std::string(11, 'a') + "…aaaa" + std::string(20, 'b'),
         "Помилка введення-виведення: " + std::string(11, 'a') + "…aaaa" + std::string(20, 'b')},
        {"not a folder", failedAt(ENOTDIR, data), "No such file or folder: " + data,
         "Немає такого файлу чи папки: " + data},
        {"a path that holds a mark of the texts", failedAt(ENOTDIR, "/tmp/%1%2%"),
         "No such file or folder: /tmp/%1%2%", "Немає такого файлу чи папки: /tmp/%1%2%"},
        {"too many open files", failedAt(EMFILE, data), "Too many open files: " + data,
         "Забагато відкритих файлів: " + data},
        {"too many open files in the system", failedAt(ENFILE, data),
         "Too many open files: " + data, "Забагато відкритих файлів: " + data},
        {"input/output error, a path in Cyrillic", failedAt(EIO, cyrillic),
         "Input/output error: /home/…/Велмора/дані/ще/одна/тека",
         "Помилка введення-виведення: /home/…/Велмора/дані/ще/одна/тека"},
        {"the standard library's own filesystem_error",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "cannot remove", deep, std::make_error_code(std::errc::permission_denied))),
         "Permission denied: " + shortDeep, "Доступ заборонено: " + shortDeep},
        {"a system_error raised with the path's text",
         std::make_exception_ptr(std::system_error(EIO, std::generic_category(), "spooled body")),
         "Input/output error: spooled body", "Помилка введення-виведення: spooled body"},
        {"a system_error without a text",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))),
         "Input/output error", "Помилка введення-виведення"},
        {"an unknown reason, untranslated, before the path", failedAt(ENOEXEC, deep),
         unknown + ": " + shortDeep, unknown + ": " + shortDeep},
        {"no space, gigabytes", full(1'150'000'001, data),
         "Free up 1.2 GB more on the disk of " + data + " and try again.",
         "Звільніть ще 1,2 ГБ на диску з " + data + " і повторіть спробу."},
        {"no space, megabytes rounded up", full(345'000'001, data),
         "Free up 346 MB more on the disk of " + data + " and try again.",
         "Звільніть ще 346 МБ на диску з " + data + " і повторіть спробу."},
        {"no space, one byte", full(1, data),
         "Free up 1 MB more on the disk of " + data + " and try again.",
         "Звільніть ще 1 МБ на диску з " + data + " і повторіть спробу."},
        {"no space, 999.5 MB", full(999'500'000, data),
         "Free up 1.0 GB more on the disk of " + data + " and try again.",
         "Звільніть ще 1,0 ГБ на диску з " + data + " і повторіть спробу."},
        {"no space, a long folder", full(5'000'000, deep),
         "Free up 5 MB more on the disk of " + shortDeep + " and try again.",
         "Звільніть ще 5 МБ на диску з " + shortDeep + " і повторіть спробу."},
        {"no space found by a write: no figure", full(std::nullopt, data),
         "Free up space on the disk of " + data + " and try again.",
         "Звільніть місце на диску з " + data + " і повторіть спробу."},
        {"no space without a folder", full(5'000'000, {}),
         "Free up 5 MB more on your computer and try again.",
         "Звільніть ще 5 МБ на комп’ютері і повторіть спробу."},
        {"no space without either", full(std::nullopt, {}),
         "Free up space on your computer and try again.",
         "Звільніть місце на комп’ютері і повторіть спробу."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the issue varies, so each difference in the text comes from the exception: its
        // error code, its path or text, and for NoSpace the missing size and the folder.
        State state{false, false, false, std::nullopt, c.issue, false};
        EXPECT_EQ(c.english, detail(state));
        state.uk = true;
        EXPECT_EQ(c.ukrainian, detail(state));
    }
}

// A refusal of the game data says more than "retry" where retrying is not all there is to do.
TEST(Texts, aRefusalSaysWhatElseThePlayerCanDo) {
    struct Case {
        const char* name;
        std::exception_ptr issue;
        bool offline;
        // Counts the refusals in a row with the present one included: 1 is the first and still
        // says "Please retry.", from 2 on the text stops asking for that and names the site.
        int refusals;
        std::string english;
        std::string ukrainian;
    };
    // The row with 3 shows that the longer text is not tied to exactly 2, and that a manifest that
    // does not decode counts like a failed verification. Offline, the advice is to connect,
    // because a repair has to download. The busy row sets both offline and a count of 2 and must
    // ignore them, as these two belong to refusals of the game data alone.
    const Case cases[] = {
        {"the first refusal", failure(Failure::verification), false, 1,
         "Game data could not be verified. Please retry.",
         "Не вдалося перевірити файли гри. Повторіть спробу."},
        {"refused again", failure(Failure::verification), false, 2,
         "Game data still could not be verified. Try again later, or get help at " + site + ".",
         "Файли гри знову не вдалося перевірити. Спробуйте пізніше або знайдіть допомогу на " +
             site + "."},
        {"a manifest that does not decode, again", decoding(), false, 3,
         "Game data still could not be verified. Try again later, or get help at " + site + ".",
         "Файли гри знову не вдалося перевірити. Спробуйте пізніше або знайдіть допомогу на " +
             site + "."},
        {"the installed copy refused offline", failure(Failure::verification), true, 0,
         "The installed game is damaged. Repairing it needs the internet: connect and press Retry.",
         "Встановлена гра пошкоджена. Щоб відновити її, потрібен інтернет: під’єднайтеся й "
         "натисніть «Повторити»."},
        {"other refusals are as they were", failure(Failure::busy), true, 2,
         "Another program is updating the game. Try again when it has finished.",
         "Гру оновлює інша програма. Повторіть спробу, коли вона завершить."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        state.issue = c.issue;
        state.offline = c.offline;
        state.refusals = c.refusals;
        EXPECT_EQ(c.english, detail(state));
        state.uk = true;
        EXPECT_EQ(c.ukrainian, detail(state));
    }
}

TEST(Texts, paceUnfinishedDownloadsAndButtons) {
    using std::chrono::seconds;
    struct Case {
        std::optional<double> rate; // bytes per second
        // Empty while no estimate exists; the line then shows the rate alone, without the
        // separating dot.
        std::optional<seconds> left;
        const char* english;
        const char* ukrainian;
    };
    // Time is rounded up, so the wait is not promised shorter than estimated: 42 s becomes 45, 1 s
    // becomes 5, and 57 s reaches 60 and so reads 1 min. 61 s is 2 min, and 3725 s, or 1 h 2 min 5
    // s, reads 1 h 3 min. The rate has one decimal at 12.3 MB/s but none at 150, and with neither
    // value known the text is empty.
    const Case cases[] = {
        {12'345'678, seconds(42), "12.3 MB/s · 45 s left", "12,3 МБ/с · залишилось 45 с"},
        {150'400'000, seconds(1), "150 MB/s · 5 s left", "150 МБ/с · залишилось 5 с"},
        // Five-second steps below a minute, whole minutes rounded up, then hours.
        {800'000, seconds(57), "0.8 MB/s · 1 min left", "0,8 МБ/с · залишилось 1 хв"},
        {800'000, seconds(61), "0.8 MB/s · 2 min left", "0,8 МБ/с · залишилось 2 хв"},
        {800'000, seconds(3600 + 125), "0.8 MB/s · 1 h 3 min left",
         "0,8 МБ/с · залишилось 1 год 3 хв"},
        {5'000'000, std::nullopt, "5.0 MB/s", "5,0 МБ/с"},
        {std::nullopt, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(c.english, pace(false, c.rate, c.left));
        EXPECT_EQ(c.ukrainian, pace(true, c.rate, c.left));
    }
    // Takes a ready percentage, not bytes; the number is the same in both languages and only the
    // words around it change.
    EXPECT_EQ("23% downloaded — continues where it stopped", unfinishedDownload(false, 23));
    EXPECT_EQ("Завантажено 23% — продовжиться з того ж місця", unfinishedDownload(true, 23));
    EXPECT_EQ("Resume install", button(false, "resume"));
    EXPECT_EQ("Продовжити встановлення", button(true, "resume"));
    EXPECT_EQ("Open website", button(false, "site"));
    EXPECT_EQ("Відкрити сайт", button(true, "site"));
    EXPECT_EQ("Verify", button(false, "verify"));
    EXPECT_EQ("Перевірити", button(true, "verify"));
    // An unknown key is a mistake in the program, so it throws rather than giving a button without
    // a label. The cast to void drops the result on purpose.
    EXPECT_THROW((void)button(false, "play"), std::logic_error);
}

// The figures beside the bar, in the window's language, truncated as integer division does.
TEST(Texts, figuresInTheWindowsLanguage) {
    struct Case {
        // Bytes, shown as millions: 1 MB is 1'000'000 here, not 1'048'576.
        std::int64_t done, total;
        const char* english;
        const char* ukrainian;
    };
    // Truncation keeps the figures from running ahead: 61'999'999 of 300'000'000 bytes is 61 MB
    // and 20.67%, shown as 20%, so 100% cannot appear before the last byte. The row with a total
    // of 0 must give 0% without dividing by it.
    const Case cases[] = {
        {61'999'999, 300'000'000, "61 / 300 MB     20%", "61 / 300 МБ     20%"},
        {1'234'567, 10'000'000, "1 / 10 MB     12%", "1 / 10 МБ     12%"},
        {300'000'000, 300'000'000, "300 / 300 MB     100%", "300 / 300 МБ     100%"},
        {0, 0, "0 / 0 MB     0%", "0 / 0 МБ     0%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(c.english, figures(false, c.done, c.total));
        EXPECT_EQ(c.ukrainian, figures(true, c.done, c.total));
    }
}

// After a run that only verified the installation, what it found.
TEST(Texts, whatAVerificationFound) {
    // Not busy and without an issue, as either would take the place of the result of the
    // verification.
    State state;
    state.installed = true;
    state.verified = State::Verified::intact;
    EXPECT_EQ("The game files were checked: every one is intact.", detail(state));
    // The second outcome is checked in Ukrainian on the same State, so each outcome is compared in
    // one language.
    state.verified = State::Verified::repaired;
    state.uk = true;
    EXPECT_EQ("Файли гри перевірено, пошкоджені відновлено.", detail(state));
    // The headline ignores verified: after a repair the game is ready like any installed one.
    EXPECT_EQ("Готово до гри", title(state));
}

// A launcher too old on a desktop without a browser: the address to copy.
TEST(Texts, withoutABrowserTheAddressToCopy) {
    State state;
    state.issue = failure(Failure::obsolete);
    state.noBrowser = true;
    EXPECT_EQ("No web browser was found to open https://" + site + ". Copy the address into one.",
              detail(state));
    state.uk = true;
    EXPECT_EQ("Не знайдено браузера, щоб відкрити https://" + site +
                  ". Скопіюйте адресу в браузер.",
              detail(state));
}

TEST(Texts, chooserAndSite) {
    EXPECT_EQ("Play", t(false, "Play", "Грати"));
    EXPECT_EQ("Грати", t(true, "Play", "Грати"));
    // Ties site, and through it each expected text built from it, to the value set for the build.
    // Without this line a wrong publisherSite() would go unnoticed, as both sides of those
    // comparisons would contain it.
    EXPECT_EQ(VELMORA_PUBLISHER_SITE, site);
}

} // namespace
} // namespace velmora::texts
