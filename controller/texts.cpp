#include "controller/texts.h"

#include "engine/errors/cause.h"
#include "platform/words.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>

namespace velmora::texts {

namespace {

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
    // A stopped download that the data folder kept.
    {"kept", "%1% downloaded — continues where it stopped",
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
};

// The added text of key in the language, with "%1", "%2", ... replaced by the values in turn.
std::string phrase(bool uk, std::string_view key, std::initializer_list<std::string> values = {}) {
    const auto found = std::find_if(std::begin(added), std::end(added),
                                    [&](const Added& entry) { return entry.key == key; });
    if (found == std::end(added))
        throw std::logic_error("texts: no text " + std::string(key));
    std::string result(t(uk, found->english, found->ukrainian));
    char mark[] = "%1";
    for (const std::string& value : values) {
        const std::size_t at = result.find(mark);
        if (at != std::string::npos)
            result.replace(at, 2, value);
        ++mark[1];
    }
    return result;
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

std::string kept(bool uk, int percent) {
    return phrase(uk, "kept", {std::to_string(percent)});
}

std::string button(bool uk, std::string_view kind) {
    if (kind != "resume" && kind != "site")
        throw std::logic_error("texts: no button " + std::string(kind));
    return phrase(uk, kind);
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
            if (state.offline)
                return phrase(uk, "damaged");
            if (state.refusals > 1)
                return phrase(uk, "refusedAgain", {std::string(publisherSite())});
            return text(uk, "Game data could not be verified. Please retry.",
                        "Не вдалося перевірити файли гри. Повторіть спробу.");
        case Cause::obsolete:
            // The platform names the machine and its launcher.
            return text(uk, "Download ", "Завантажте ") + text(uk, words::launcher()) +
                   text(uk, " from ", " із ") + std::string(publisherSite()) + ".";
        case Cause::noSpace:
            return text(uk, "Free up space on ", "Звільніть місце на ") +
                   text(uk, words::machine()) + text(uk, " and try again.", " і повторіть спробу.");
        case Cause::busy:
            return text(uk, "Close the other launcher first.", "Закрийте інший лаунчер.");
        case Cause::network:
        case Cause::offline:
            return text(uk, "Check your internet connection and try again.",
                        "Перевірте з’єднання з інтернетом і повторіть спробу.");
        case Cause::other:
            if (issue.description)
                return *issue.description;
            return text(uk, "Unknown error", "Невідома помилка");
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
