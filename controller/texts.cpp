#include "texts.h"

#include "cancelled.h"
#include "download.h"
#include "failure.h"
#include "words.h"

#include <nlohmann/json.hpp>

namespace velmora::texts {

namespace {

// What the detail line tells apart about an issue.
enum class Kind { none, verification, obsolete, noSpace, busy, connection, other, unknown };

struct Issue {
    Kind kind = Kind::none;
    std::string description; // only for Kind::other: the error's own text
};

// The one place that looks inside an issue. A Cancelled is never shown, so it counts as no issue.
Issue classify(const std::exception_ptr& issue) {
    if (!issue)
        return {};
    try {
        std::rethrow_exception(issue);
    } catch (const Cancelled&) {
        return {};
    } catch (const Failure& failure) {
        switch (failure.kind()) {
        case Failure::verification:
            return {Kind::verification, {}};
        case Failure::obsolete:
            return {Kind::obsolete, {}};
        case Failure::noSpace:
            return {Kind::noSpace, {}};
        case Failure::offline:
            return {Kind::connection, {}};
        case Failure::busy:
            return {Kind::busy, {}};
        }
        return {Kind::unknown, {}};
    } catch (const nlohmann::json::exception&) {
        // A manifest that does not decode is as untrustworthy as one whose signature fails.
        return {Kind::verification, {}};
    } catch (const NetworkError&) {
        return {Kind::connection, {}};
    } catch (const std::exception& error) {
        return {Kind::other, error.what()};
    } catch (...) {
        return {Kind::unknown, {}};
    }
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
    if (classify(state.issue).kind != Kind::none)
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
    const Issue issue = classify(state.issue);
    switch (issue.kind) {
    case Kind::verification:
        return text(uk, "Game data could not be verified. Please retry.",
                    "Не вдалося перевірити файли гри. Повторіть спробу.");
    case Kind::obsolete:
        // The platform names the machine and its launcher.
        return text(uk, "Download ", "Завантажте ") + text(uk, words::launcher()) +
               text(uk, " from ", " із ") + std::string(publisherSite()) + ".";
    case Kind::noSpace:
        return text(uk, "Free up space on ", "Звільніть місце на ") + text(uk, words::machine()) +
               text(uk, " and try again.", " і повторіть спробу.");
    case Kind::busy:
        return text(uk, "Close the other launcher first.", "Закрийте інший лаунчер.");
    case Kind::connection:
        return text(uk, "Check your internet connection and try again.",
                    "Перевірте з’єднання з інтернетом і повторіть спробу.");
    case Kind::other:
        return issue.description;
    case Kind::unknown:
        return text(uk, "Unknown error", "Невідома помилка");
    case Kind::none:
        break;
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
