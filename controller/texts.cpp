#include "controller/texts.h"

#include "engine/errors/cause.h"
#include "platform/words.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace velmora::texts {

namespace {

// The reasons of the common system errors, in the window's language; every other code is told
// by the system's own message.
struct Reason {
    std::errc code;
    words::Pair text;
};
constexpr Reason reasons[] = {
    {std::errc::read_only_file_system,
     {"Read-only file system", "Файлова система лише для читання"}},
    {std::errc::permission_denied, {"Permission denied", "Доступ заборонено"}},
    {std::errc::operation_not_permitted, {"Permission denied", "Доступ заборонено"}},
    {std::errc::no_such_file_or_directory,
     {"No such file or folder", "Немає такого файлу чи папки"}},
    {std::errc::not_a_directory, {"No such file or folder", "Немає такого файлу чи папки"}},
    {std::errc::too_many_files_open, {"Too many open files", "Забагато відкритих файлів"}},
    {std::errc::too_many_files_open_in_system,
     {"Too many open files", "Забагато відкритих файлів"}},
    {std::errc::io_error, {"Input/output error", "Помилка введення-виведення"}},
};

// The longest path a line shows, in characters: the longest reason (32) with ": " and such a
// path stays within 70, so the reason always leads the two lines of the window's 540-point box
// and the path's start and end stay in view.
constexpr std::size_t pathLength = 36;

// Whether byte is the first of a UTF-8 character (or a stray byte, counted as one).
bool starts(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

// The path as shown: as it is up to pathLength characters, else its start and its end with "…"
// between, at most pathLength characters in all: the start up to a third of them, the end the
// rest, each cut back to a "/" where it holds one ("/home/ann/…/Resources/world.pak"), so that
// the folders shown are whole; never a character cut in two.
std::string shortened(const std::filesystem::path& path) {
    const std::string all = path.string();
    const auto length = static_cast<std::size_t>(std::count_if(all.begin(), all.end(), starts));
    if (length <= pathLength)
        return all;
    const std::size_t head = (pathLength - 1) / 3;
    const std::size_t tail = pathLength - 1 - head;
    // The byte offset where character n begins.
    const auto at = [&](std::size_t n) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (starts(all[i]) && seen++ == n)
                return i;
        return all.size();
    };
    std::size_t start = at(head);
    const std::size_t slash = all.rfind('/', start - 1);
    if (slash != std::string::npos && slash > 0)
        start = slash + 1;
    const std::size_t from = at(length - tail);
    const std::size_t folder = all.find('/', from);
    return all.substr(0, start) + "…" + all.substr(folder == std::string::npos ? from : folder);
}

// bytes (more than zero) as the player is to free them: decimal megabytes as the window's progress
// figures, or past 999 MB gigabytes to a tenth, rounded up so that freeing the figure is enough.
std::string amount(bool uk, std::int64_t bytes) {
    const std::int64_t megabytes = std::max<std::int64_t>((bytes + 999'999) / 1'000'000, 1);
    if (megabytes < 1000)
        return std::to_string(megabytes) + (uk ? " МБ" : " MB");
    const std::int64_t tenths = (bytes + 99'999'999) / 100'000'000;
    return std::to_string(tenths / 10) + (uk ? "," : ".") + std::to_string(tenths % 10) +
           (uk ? " ГБ" : " GB");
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
        known != std::end(reasons) ? text(uk, known->text) : issue.code.message();
    if (issue.path.empty())
        return reason;
    return reason + ": " + shortened(issue.path);
}

// The no-space line: how much more to free, where the engine knows it, and on which folder's
// disk; the platform's machine where the folder is not known.
std::string noSpace(bool uk, const Cause& issue) {
    const std::string where =
        issue.folder.empty() ? text(uk, "on ", "на ") + text(uk, words::machine())
                             : text(uk, "on the disk of ", "на диску з ") + shortened(issue.folder);
    const std::string what = issue.missing && *issue.missing > 0
                                 ? text(uk, "Free up ", "Звільніть ще ") +
                                       amount(uk, *issue.missing) + text(uk, " more ", " ")
                                 : text(uk, "Free up space ", "Звільніть місце ");
    return what + where + text(uk, " and try again.", " і повторіть спробу.");
}

} // namespace

std::string_view t(bool uk, std::string_view english, std::string_view ukrainian) {
    return uk ? ukrainian : english;
}

std::string_view publisherSite() {
    return VELMORA_PUBLISHER_SITE;
}

std::string title(const State& state) {
    const bool uk = state.uk;
    if (state.launching)
        return text(uk, "Starting the game", "Запускаємо гру");
    if (shown(state.issue))
        return text(uk, "Couldn’t launch the game", "Не вдалося запустити гру");
    if (state.busy) {
        if (!state.phase)
            return text(uk, "Checking for updates", "Шукаємо оновлення");
        switch (*state.phase) {
        case Phase::checking:
            return text(uk, "Checking game files", "Перевіряємо файли гри");
        case Phase::installing:
            return text(uk, "Installing game files", "Встановлюємо файли гри");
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
    if (state.issue) {
        const Cause issue = cause(state.issue);
        switch (issue.kind) {
        case Cause::verification:
        // A manifest that does not decode is as untrustworthy as one whose signature fails.
        case Cause::undecodable:
            return text(uk, "Game data could not be verified. Please retry.",
                        "Не вдалося перевірити файли гри. Повторіть спробу.");
        case Cause::obsolete:
            // The platform names the machine and its launcher.
            return text(uk, "Download ", "Завантажте ") + text(uk, words::launcher()) +
                   text(uk, " from ", " із ") + std::string(publisherSite()) + ".";
        case Cause::noSpace:
            return noSpace(uk, issue);
        case Cause::busy:
            return text(uk, "Close the other launcher first.", "Закрийте інший лаунчер.");
        case Cause::network:
        case Cause::offline:
            return text(uk, "Check your internet connection and try again.",
                        "Перевірте з’єднання з інтернетом і повторіть спробу.");
        case Cause::other:
            return otherError(uk, issue);
        case Cause::cancelled: // never shown: the lines of the state without an issue
            break;
        }
    }
    if (state.launching)
        return {};
    if (state.busy)
        return text(uk, "Completed downloads are saved if you stop.",
                    "Якщо зупинити, завантажені блоки збережуться.");
    return text(uk, "Updates are checked automatically before each game.",
                "Лаунчер перевіряє оновлення перед кожною грою.");
}

} // namespace velmora::texts
