#include "texts/texts.h"

#include "engine/base/printable.h"
#include "engine/errors/cause.h"
#include "engine/format/names.h"
#include "platform/words.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <system_error>

namespace velmora::texts {

namespace {

// The texts the window shows beyond the status lines' own rows, in both languages: "%1" and "%2"
// stand for the figures and names put in.
struct Added {
    std::string_view key;
    std::string_view english;
    std::string_view ukrainian;
};
constexpr Added added[] = {
    // A download under way.
    {"rate", "%1 MB/s", "%1 МБ/с"},
    {"left", "%1 left", "залишилось %1"},
    {"seconds", "%1 s", "%1 с"},
    {"minutes", "%1 min", "%1 хв"},
    {"hours", "%1 h %2 min", "%1 год %2 хв"},
    {"between", " · ", " · "},
    // A stopped download that the data folder holds part of.
    {"unfinished", "%1% downloaded — continues where it stopped",
     "Завантажено %1% — продовжиться з того ж місця"},
    {"resume", "Resume install", "Продовжити встановлення"},
    // A launcher too old for the build: where a newer one comes from.
    {"site", "Open website", "Відкрити сайт"},
    // Game data refused again: what else there is to do.
    {"refusedAgain", "Game data still could not be verified. Try again later, or get help at %1.",
     "Файли гри знову не вдалося перевірити. Спробуйте пізніше або знайдіть допомогу на %1."},
    // The installed copy failed its check offline: only the channel can repair it.
    {"damaged",
     "The installed game is damaged. Repairing it needs the internet: connect and press Retry.",
     "Встановлена гра пошкоджена. Щоб відновити її, потрібен інтернет: під’єднайтеся й "
     "натисніть «Повторити»."},
    // The reasons of the common system errors, before what they name.
    {"readOnly", "Read-only file system", "Файлова система лише для читання"},
    {"denied", "Permission denied", "Доступ заборонено"},
    {"missing", "No such file or folder", "Немає такого файлу чи папки"},
    {"tooManyFiles", "Too many open files", "Забагато відкритих файлів"},
    {"inputOutput", "Input/output error", "Помилка введення-виведення"},
    {"named", "%1: %2", "%1: %2"},
    // A full volume: how much more to free, and on which folder's disk or on the machine.
    {"freeMore", "Free up %1 more on the disk of %2 and try again.",
     "Звільніть ще %1 на диску з %2 і повторіть спробу."},
    {"freeOn", "Free up space on the disk of %1 and try again.",
     "Звільніть місце на диску з %1 і повторіть спробу."},
    {"freeMoreHere", "Free up %1 more on %2 and try again.",
     "Звільніть ще %1 на %2 і повторіть спробу."},
    {"megabytes", "%1 MB", "%1 МБ"},
    {"gigabytes", "%1 GB", "%1 ГБ"},
    // The progress figures beside the bar: megabytes done of the total, and the percentage.
    {"figures", "%1 / %2 MB     %3%", "%1 / %2 МБ     %3%"},
    // An attempt that installs or updates, with what it downloads once that is known.
    {"installingDownload", "Installing · %1 to download", "Встановлюємо · %1 до завантаження"},
    {"updating", "Updating the game", "Оновлюємо гру"},
    {"updatingDownload", "Updating · %1 to download", "Оновлюємо · %1 до завантаження"},
    // What failed, as the headline of an issue.
    {"failedCheck", "Couldn’t check for updates", "Не вдалося перевірити оновлення"},
    {"failedInstall", "Couldn’t install the game", "Не вдалося встановити гру"},
    {"failedUpdate", "Couldn’t update the game", "Не вдалося оновити гру"},
    {"closedSignal", "The game closed unexpectedly (signal %1)",
     "Гра несподівано закрилася (сигнал %1)"},
    {"closedStatus", "The game closed unexpectedly (status %1)",
     "Гра несподівано закрилася (код %1)"},
    {"closed",
     "The game ended right after it started. Verify checks the game files and repairs "
     "them.",
     "Гра завершилася одразу після запуску. «Перевірити» перевірить файли гри й відновить їх."},
    // A server certificate the launcher refused, and why.
    {"certificate", "The update server’s certificate could not be verified: %1.",
     "Не вдалося перевірити сертифікат сервера оновлень: %1."},
    {"certificateAlone", "The update server’s certificate could not be verified.",
     "Не вдалося перевірити сертифікат сервера оновлень."},
    {"expired", "expired", "строк його дії минув"},
    {"notYetValid", "not yet valid", "строк його дії ще не почався"},
    {"untrusted", "issued by an authority the launcher does not trust",
     "його видав центр, якому лаунчер не довіряє"},
    {"otherHost", "issued for another server", "його видано для іншого сервера"},
    {"revoked", "revoked", "його відкликано"},
    {"weak", "too weak", "він занадто слабкий"},
    {"caFile", "The certificates to trust could not be read: %1",
     "Не вдалося прочитати сертифікати для довіри: %1"},
    // Answers of the channel that were refused.
    {"noBuild", "The update channel has no build of the game yet. Try again later.",
     "У каналі оновлень ще немає збірки гри. Спробуйте пізніше."},
    {"refusedAnswer", "The update server refused the request (HTTP %1). Try again later.",
     "Сервер оновлень відхилив запит (HTTP %1). Спробуйте пізніше."},
    {"nothingInstalled", "Nothing is installed yet.", "Гру ще не встановлено."},
    {"noKey", "The publisher’s key file holds no key: %1",
     "Файл ключа видавця не містить ключа: %1"},
    {"busy", "Another program is updating the game. Try again when it has finished.",
     "Гру оновлює інша програма. Повторіть спробу, коли вона завершить."},
    // A launcher too old, on a desktop without a browser.
    {"noBrowser", "No web browser was found to open https://%1. Copy the address into one.",
     "Не знайдено браузера, щоб відкрити https://%1. Скопіюйте адресу в браузер."},
    // The installation checked without playing.
    {"verify", "Verify", "Перевірити"},
    {"intact", "The game files were checked: every one is intact.",
     "Файли гри перевірено: усі цілі."},
    {"repaired", "The game files were checked, and the damaged ones repaired.",
     "Файли гри перевірено, пошкоджені відновлено."},
};

// The added text of key in the language, with "%1", "%2", ... replaced by the values in turn, in
// one pass over the text, so that a value (a path, say) is never read for marks itself.
std::string phrase(bool uk, std::string_view key, std::initializer_list<std::string> values = {}) {
    const auto found = std::find_if(std::begin(added), std::end(added),
                                    [&](const Added& entry) { return entry.key == key; });
    if (found == std::end(added))
        throw std::logic_error("texts: no text " + std::string(key));
    const std::string_view text = uk ? found->ukrainian : found->english;
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t value =
            i + 1 < text.size() ? static_cast<std::size_t>(text[i + 1] - '1') : values.size();
        if (text[i] == '%' && value < values.size()) {
            result += values.begin()[value];
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

// The common system errors the window names in its own language, by their added text; every
// other code is told by the system's own message.
struct Reason {
    std::errc code;
    std::string_view key;
};
constexpr Reason reasons[] = {
    {std::errc::read_only_file_system, "readOnly"},
    {std::errc::permission_denied, "denied"},
    {std::errc::operation_not_permitted, "denied"},
    {std::errc::no_such_file_or_directory, "missing"},
    {std::errc::not_a_directory, "missing"},
    {std::errc::too_many_files_open, "tooManyFiles"},
    {std::errc::too_many_files_open_in_system, "tooManyFiles"},
    {std::errc::io_error, "inputOutput"},
};

// The longest path a line shows, in characters: the longest reason (32) with ": " and such a
// path stays within 70, so the reason always leads the two lines of the window's 540-point box
// and the path's start and end stay in view.
constexpr std::size_t pathLength = 36;

// The path as shown: as it is up to pathLength characters, else its first folder, "/…" and as
// many of its last components, whole, as fit ("/home/…/Contents/Resources/world.pak"), the
// folders after the first added back while room is left ("/home/ann/…/Contents/world.pak"), at
// most pathLength characters in all; what it ends in, when that alone is too long, cut at its
// start; never a character cut in two. A text without a "/" is cut in the middle.
std::string shortened(const std::filesystem::path& path) {
    const std::string all = path.string();
    if (characters(all) <= pathLength)
        return all;
    const std::size_t second = all.size() > 1 ? all.find('/', 1) : std::string::npos;
    if (second == std::string::npos || characters(all.substr(0, second)) > pathLength / 3) {
        const std::size_t head = (pathLength - 1) / 3;
        return all.substr(0, characterOffset(all, head)) + "…" +
               all.substr(characterOffset(all, characters(all) - (pathLength - 1 - head)));
    }
    const std::string_view mark = "/…";
    std::size_t room = pathLength - characters(all.substr(0, second)) - characters(mark);
    // The tail: from a "/" on, the longest that fits.
    std::size_t tail = all.size();
    for (std::size_t slash = all.rfind('/'); slash != std::string::npos && slash > second;
         slash = all.rfind('/', slash - 1)) {
        if (characters(all.substr(slash)) > room)
            break;
        tail = slash;
    }
    if (tail == all.size()) // the last component alone is too long: its end
        return all.substr(0, second) + std::string(mark) +
               all.substr(characterOffset(all, characters(all) - room));
    room -= characters(all.substr(tail));
    // The head: from the first folder on, what fits of those before the tail.
    std::size_t head = second;
    for (std::size_t slash = all.find('/', head + 1); slash != std::string::npos && slash < tail;
         slash = all.find('/', slash + 1)) {
        if (characters(all.substr(second, slash - second)) > room)
            break;
        head = slash;
    }
    return all.substr(0, head) + std::string(mark) + all.substr(tail);
}

// bytes (more than zero) as the player is to free them: decimal megabytes as the window's progress
// figures, or past 999 MB gigabytes to a tenth, rounded up so that freeing the figure is enough.
std::string amount(bool uk, std::int64_t bytes) {
    const std::int64_t megabytes = std::max<std::int64_t>((bytes + 999'999) / 1'000'000, 1);
    if (megabytes < 1000)
        return phrase(uk, "megabytes", {std::to_string(megabytes)});
    const std::int64_t tenths = (bytes + 99'999'999) / 100'000'000;
    return phrase(uk, "gigabytes",
                  {std::to_string(tenths / 10) + (uk ? "," : ".") + std::to_string(tenths % 10)});
}

// A stop is never shown: the window drops it, so it counts as no issue.
bool shown(const std::exception_ptr& issue) {
    return issue && cause(issue).kind != Cause::cancelled;
}

std::string text(bool uk, std::string_view english, std::string_view ukrainian) {
    return std::string(t(uk, english, ukrainian));
}

std::string text(bool uk, words::Pair pair) {
    return text(uk, pair.english, pair.ukrainian);
}

// A figure with one decimal, the decimal separator of the language.
std::string decimal(bool uk, double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    std::string text = buffer;
    if (uk)
        std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// A time left as a player reads it: seconds in fives below a minute, whole minutes below an hour
// (rounded up, so the figure never promises less than it will take), then hours and minutes.
std::string duration(bool uk, std::chrono::seconds left) {
    const std::int64_t seconds = std::max<std::int64_t>(left.count(), 1);
    if (const std::int64_t fives = (seconds + 4) / 5 * 5; fives < 60)
        return phrase(uk, "seconds", {std::to_string(fives)});
    const std::int64_t minutes = (seconds + 59) / 60;
    if (minutes < 60)
        return phrase(uk, "minutes", {std::to_string(minutes)});
    return phrase(uk, "hours", {std::to_string(minutes / 60), std::to_string(minutes % 60)});
}

// The line of an error no engine rule refused (Cause::other): for a system error, its reason
// first, in the window's language where the table has it, then what it names, shortened; for
// any other error its own text.
std::string otherError(bool uk, const Cause& issue) {
    const bool system = issue.code && (issue.code.category() == std::generic_category() ||
                                       issue.code.category() == std::system_category());
    if (!system)
        return issue.description ? *issue.description
                                 : text(uk, "Unknown error", "Невідома помилка");
    const auto known = std::find_if(std::begin(reasons), std::end(reasons),
                                    [&](const Reason& r) { return issue.code == r.code; });
    if (known == std::end(reasons) && issue.path.empty() && issue.description)
        return *issue.description;
    const std::string reason =
        known != std::end(reasons) ? phrase(uk, known->key) : issue.code.message();
    if (issue.path.empty())
        return reason;
    return phrase(uk, "named", {reason, shortened(issue.path)});
}

// The no-space line: how much more to free, where the engine knows it, and on which folder's
// disk; the platform's machine where the folder is not known.
std::string noSpace(bool uk, const Cause& issue) {
    const bool figure = issue.missing && *issue.missing > 0;
    if (!issue.folder.empty())
        return figure
                   ? phrase(uk, "freeMore", {amount(uk, *issue.missing), shortened(issue.folder)})
                   : phrase(uk, "freeOn", {shortened(issue.folder)});
    if (figure)
        return phrase(uk, "freeMoreHere", {amount(uk, *issue.missing), text(uk, words::machine())});
    // Nothing known: the refusal's own line.
    return text(uk, "Free up space on ", "Звільніть місце на ") + text(uk, words::machine()) +
           text(uk, " and try again.", " і повторіть спробу.");
}

} // namespace

std::string_view t(bool uk, std::string_view english, std::string_view ukrainian) {
    return uk ? ukrainian : english;
}

std::string_view publisherSite() {
    return VELMORA_PUBLISHER_SITE;
}

std::string pace(bool uk, std::optional<double> rate, std::optional<std::chrono::seconds> left) {
    std::string text;
    if (rate) {
        const double megabytes = *rate / 1'000'000;
        // Whole megabytes from 100 on: a tenth there is noise.
        text = phrase(uk, "rate",
                      {megabytes >= 100 ? std::to_string(static_cast<std::int64_t>(megabytes))
                                        : decimal(uk, megabytes)});
    }
    if (left) {
        if (!text.empty())
            text += phrase(uk, "between");
        text += phrase(uk, "left", {duration(uk, *left)});
    }
    return text;
}

std::string unfinishedDownload(bool uk, int percent) {
    return phrase(uk, "unfinished", {std::to_string(percent)});
}

std::string button(bool uk, std::string_view kind) {
    if (kind != "resume" && kind != "site" && kind != "verify")
        throw std::logic_error("texts: no button " + std::string(kind));
    return phrase(uk, kind);
}

std::string figures(bool uk, std::int64_t done, std::int64_t total) {
    const std::int64_t percent = total > 0 ? done * 100 / total : 0;
    return phrase(uk, "figures",
                  {std::to_string(done / 1'000'000), std::to_string(total / 1'000'000),
                   std::to_string(percent)});
}

namespace {

// The headline of an issue: what failed.
std::string failed(const State& state) {
    const bool uk = state.uk;
    const Cause issue = cause(state.issue);
    if (issue.kind == Cause::exited)
        return issue.signal
                   ? phrase(uk, "closedSignal", {std::to_string(*issue.signal)})
                   : phrase(uk, "closedStatus", {std::to_string(issue.exitStatus.value_or(0))});
    const bool launch = state.opening || state.offline || state.reached == Phase::checking;
    if (launch)
        return text(uk, "Couldn’t launch the game", "Не вдалося запустити гру");
    if (state.checked || state.reached)
        return phrase(uk, state.updating ? "failedUpdate" : "failedInstall");
    return phrase(uk, "failedCheck");
}

// The headline while installing: an install or an update, with its download once known.
std::string installing(const State& state) {
    const bool uk = state.uk;
    if (state.download && *state.download > 0)
        return phrase(uk, state.updating ? "updatingDownload" : "installingDownload",
                      {amount(uk, *state.download)});
    if (state.updating)
        return phrase(uk, "updating");
    return text(uk, "Installing game files", "Встановлюємо файли гри");
}

// Why the server's certificate was refused, as OpenSSL's verification result tells it; empty
// when the result is none the player can act on. curl checks the name itself, after the chain,
// and then leaves the result as it began (unspecified) or as the chain's (OK).
std::string certificateReason(bool uk, long result) {
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return phrase(uk, "expired");
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return phrase(uk, "notYetValid");
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return phrase(uk, "untrusted");
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return phrase(uk, "otherHost");
    case X509_V_ERR_CERT_REVOKED:
        return phrase(uk, "revoked");
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
        return phrase(uk, "weak");
    default:
        return {};
    }
}

std::string connection(bool uk) {
    return text(uk, "Check your internet connection and try again.",
                "Перевірте з’єднання з інтернетом і повторіть спробу.");
}

// The line of a network error: its reason where curl told one, else the connection's line.
std::string network(bool uk, const Cause& issue) {
    if (issue.curl == CURLE_PEER_FAILED_VERIFICATION) {
        const std::string reason = certificateReason(uk, issue.certificate);
        return reason.empty() ? phrase(uk, "certificateAlone")
                              : phrase(uk, "certificate", {reason});
    }
    if (issue.curl == CURLE_SSL_CACERT_BADFILE && !issue.path.empty())
        return phrase(uk, "caFile", {shortened(issue.path)});
    return connection(uk);
}

// The line of Failure::offline: nothing to play offline, or the channel's answer refused.
std::string offline(const State& state, const Cause& issue) {
    const bool uk = state.uk;
    // Offline, nothing is asked of the channel: nothing installed is the only refusal.
    if (state.offline)
        return phrase(uk, "nothingInstalled") + " " + connection(uk);
    if (issue.status == 404 && issue.path == manifestName)
        return phrase(uk, "noBuild");
    if (issue.status != 0)
        return phrase(uk, "refusedAnswer", {std::to_string(issue.status)});
    return connection(uk);
}

std::string verification(const State& state, const Cause& issue) {
    const bool uk = state.uk;
    if (!issue.path.empty())
        return phrase(uk, "noKey", {shortened(issue.path)});
    if (state.offline)
        return phrase(uk, "damaged");
    if (state.refusals > 1)
        return phrase(uk, "refusedAgain", {std::string(publisherSite())});
    return text(uk, "Game data could not be verified. Please retry.",
                "Не вдалося перевірити файли гри. Повторіть спробу.");
}

std::string issueDetail(const State& state) {
    const bool uk = state.uk;
    const Cause issue = cause(state.issue);
    switch (issue.kind) {
    case Cause::verification:
        return verification(state, issue);
    // A manifest that does not decode is as untrustworthy as one whose signature fails.
    case Cause::undecodable:
        return verification(state, Cause());
    case Cause::obsolete:
        if (state.noBrowser)
            return phrase(uk, "noBrowser", {std::string(publisherSite())});
        // The platform names the machine and its launcher.
        return text(uk, "Download ", "Завантажте ") + text(uk, words::launcher()) +
               text(uk, " from ", " із ") + std::string(publisherSite()) + ".";
    case Cause::noSpace:
        return noSpace(uk, issue);
    case Cause::busy:
        return phrase(uk, "busy");
    case Cause::network:
        return network(uk, issue);
    case Cause::offline:
        return offline(state, issue);
    case Cause::exited:
        return phrase(uk, "closed");
    case Cause::other:
        return otherError(uk, issue);
    case Cause::cancelled: // never shown: the lines of the state without an issue
        break;
    }
    return {};
}

} // namespace

std::string title(const State& state) {
    const bool uk = state.uk;
    if (state.launching)
        return text(uk, "Starting the game", "Запускаємо гру");
    if (shown(state.issue))
        return failed(state);
    if (state.busy) {
        if (!state.phase)
            return text(uk, "Checking for updates", "Шукаємо оновлення");
        switch (*state.phase) {
        case Phase::checking:
            return text(uk, "Checking game files", "Перевіряємо файли гри");
        case Phase::installing:
            return installing(state);
        case Phase::verifying:
            return text(uk, "Verifying installation", "Перевіряємо встановлення");
        }
    }
    if (state.installed)
        return text(uk, "Ready to play", "Готово до гри");
    return text(uk, "Install the game", "Встановлення гри");
}

std::string detail(const State& state) {
    const bool uk = state.uk;
    if (shown(state.issue))
        return issueDetail(state);
    if (state.launching)
        return {};
    // Only a download has completed parts to keep.
    if (state.busy)
        return state.phase == Phase::installing
                   ? text(uk, "Completed downloads are saved if you stop.",
                          "Якщо зупинити, завантажені блоки збережуться.")
                   : std::string();
    if (state.verified != State::Verified::none)
        return phrase(uk, state.verified == State::Verified::intact ? "intact" : "repaired");
    return text(uk, "Updates are checked automatically before each game.",
                "Лаунчер перевіряє оновлення перед кожною грою.");
}

} // namespace velmora::texts
