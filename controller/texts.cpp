#include "controller/texts.h"

#include "engine/errors/cause.h"
#include "platform/words.h"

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
