/*
 * Pins down the launcher's wording in English and Ukrainian, and which message wins when several
 * conditions hold at once. Each table-driven test turns a row into a State, asks title or detail
 * for the English text, then flips uk on the same State and asks again, so both languages are
 * checked against identical conditions. Issues travel as exception pointers, built by two small
 * helpers or in the rows themselves, because the wording is chosen by the type of the stored
 * error. The remaining tests call the text functions that take the language as their first
 * argument.
 */
#include "controller/texts.h"

#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/net/download.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::texts {
namespace {

// Yields a genuine parser error instead of a hand-built one: the JSON stops right after the colon,
// so parse throws and the handler captures what it threw.
std::exception_ptr decoding() {
    try {
        const nlohmann::json unused = nlohmann::json::parse("{\"build\":");
    } catch (const nlohmann::json::exception&) {
        // Has to be called inside the handler, where there is a current exception; the returned
        // pointer keeps that exception alive after the handler ends.
        return std::current_exception();
    }
    // Reached only if parse accepted the broken text. A null pointer means no issue, so the rows
    // using it would then get the idle text and fail.
    return nullptr;
}

// Wraps the Failure without a throw and catch at each call site; the pointer shares ownership, so
// rows and states can copy it freely.
std::exception_ptr failure(Failure::Kind kind) {
    return std::make_exception_ptr(Failure(kind));
}

// The expected texts below are built from this value, so they follow the configured site;
// chooserAndSite checks the value itself.
const std::string site(publisherSite());

TEST(Texts, titleRows) {
    const auto issue = failure(Failure::busy);
    struct Case {
        const char* name;
        // Filled by position: uk, launching, busy, phase, issue, and last whether the game is
        // installed. Reordering the members of State would change what these rows mean.
        State state; // uk is set by the test
        const char* english;
        const char* ukrainian;
    };
    // The rows fix the precedence: launching, then an issue, then busy, then idle. The first row
    // sets all of the first three and still expects the launching title. A phase counts only while
    // busy: the row that is idle with Phase::checking expects the install title.
    const Case cases[] = {
        {"launching wins over an issue",
         {false, true, true, Phase::installing, issue, true},
         "Starting the game",
         "Запускаємо гру"},
        {"issue",
         {false, false, false, std::nullopt, issue, true},
         "Couldn’t launch the game",
         "Не вдалося запустити гру"},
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
        // The table is const, so each row is copied before its language is switched.
        State state = c.state;
        EXPECT_EQ(c.english, title(state));
        state.uk = true;
        EXPECT_EQ(c.ukrainian, title(state));
    }
}

TEST(Texts, detailRows) {
    const std::string verification = "Game data could not be verified. Please retry.";
    const std::string verificationUk = "Не вдалося перевірити файли гри. Повторіть спробу.";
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
    // Different errors may share one text: a failed verification and an undecodable manifest read
    // the same, as do a network error and being offline. An unrecognised std::exception shows its
    // own what() in both languages, while a thrown int has no message and needs the fallback. The
    // launching row is also busy, yet expects an empty detail.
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
        {"busy", failure(Failure::busy), false, false, "Close the other launcher first.",
         "Закрийте інший лаунчер."},
        {"network", std::make_exception_ptr(NetworkError(6, "Could not resolve host")), false,
         false, connection, connectionUk},
        {"offline", failure(Failure::offline), false, false, connection, connectionUk},
        {"other error, untranslated", std::make_exception_ptr(std::runtime_error("disk on fire")),
         false, false, "disk on fire", "disk on fire"},
        {"not even a std::exception", std::make_exception_ptr(42), false, false, "Unknown error",
         "Невідома помилка"},
        {"an issue wins over busy", failure(Failure::busy), false, true,
         "Close the other launcher first.", "Закрийте інший лаунчер."},
        {"launching", nullptr, true, true, "", ""},
        {"busy", nullptr, false, true, "Completed downloads are saved if you stop.",
         "Якщо зупинити, завантажені блоки збережуться."},
        {"idle", nullptr, false, false, "Updates are checked automatically before each game.",
         "Лаунчер перевіряє оновлення перед кожною грою."},
        {"a cancellation's text is never shown", std::make_exception_ptr(Cancelled()), false, false,
         "Updates are checked automatically before each game.",
         "Лаунчер перевіряє оновлення перед кожною грою."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Names only the first six members; offline and refusals keep their defaults, which is why
        // the verification rows here expect the plain retry text.
        State state{false, c.launching, c.busy, std::nullopt, c.issue, false};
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
        int refusals;
        std::string english;
        std::string ukrainian;
    };
    // The count of refusals changes the wording from the second one on: 1 still says to retry, 2
    // and 3 point to the site. Offline has its own text even with a count of 0. The last row sets
    // both offline and a count of 2 to show that neither affects an issue other than a refusal.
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
         "Close the other launcher first.", "Закрийте інший лаунчер."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the defaults and sets by name just the members under test, so the state is
        // neither launching nor busy unless the defaults say so.
        State state;
        state.issue = c.issue;
        state.offline = c.offline;
        state.refusals = c.refusals;
        EXPECT_EQ(c.english, detail(state));
        state.uk = true;
        EXPECT_EQ(c.ukrainian, detail(state));
    }
}

TEST(Texts, paceKeptDownloadsAndButtons) {
    using std::chrono::seconds;
    struct Case {
        std::optional<double> rate; // bytes per second
        std::optional<seconds> left;
        const char* english;
        const char* ukrainian;
    };
    // Rates are in millions of bytes: 12'345'678 gives 12.3 with one decimal, 150'400'000 gives
    // 150 with none, and Ukrainian uses a decimal comma. Times round up: 42 s becomes 45, 1 s
    // becomes 5, and 57 s reaches 60 and so reads 1 min. 3725 s is 1 h 2 min 5 s, shown as 1 h 3
    // min. Without a time the separator goes too, and without either value the text is empty.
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
    EXPECT_EQ("23% downloaded — continues where it stopped", kept(false, 23));
    EXPECT_EQ("Завантажено 23% — продовжиться з того ж місця", kept(true, 23));
    EXPECT_EQ("Resume install", button(false, "resume"));
    EXPECT_EQ("Продовжити встановлення", button(true, "resume"));
    EXPECT_EQ("Open website", button(false, "site"));
    EXPECT_EQ("Відкрити сайт", button(true, "site"));
    // An unknown key is a programming error and throws rather than giving a blank label; the cast
    // marks the result as deliberately unused.
    EXPECT_THROW((void)button(false, "play"), std::logic_error);
}

TEST(Texts, chooserAndSite) {
    EXPECT_EQ("Play", t(false, "Play", "Грати"));
    EXPECT_EQ("Грати", t(true, "Play", "Грати"));
    // Ties the site to the build's definition. The rows above could not notice a wrong site, since
    // their expected texts are made from the same value.
    EXPECT_EQ(VELMORA_PUBLISHER_SITE, site);
}

} // namespace
} // namespace velmora::texts
