#include "texts/texts.h"

#include "engine/base/posix.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/errors/network.h"
#include "engine/errors/nospace.h"
#include "engine/net/download.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora::texts {
namespace {

std::exception_ptr decoding() {
    try {
        const nlohmann::json unused = nlohmann::json::parse("{\"build\":");
    } catch (const nlohmann::json::exception&) {
        return std::current_exception();
    }
    return nullptr;
}

std::exception_ptr failure(Failure::Kind kind) {
    return std::make_exception_ptr(Failure(kind));
}

// The error of a POSIX call that failed with error on path, as the engine raises it.
std::exception_ptr failedAt(int error, const std::filesystem::path& path) {
    try {
        throwErrno(error, path);
    } catch (const std::system_error&) {
        return std::current_exception();
    }
}

std::exception_ptr full(std::optional<std::int64_t> missing, const std::filesystem::path& folder) {
    return std::make_exception_ptr(NoSpace(missing, folder));
}

const std::string site(publisherSite());

TEST(Texts, titleRows) {
    const auto issue = failure(Failure::busy);
    struct Case {
        const char* name;
        State state; // uk is set by the test
        const char* english;
        const char* ukrainian;
    };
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
        State state{false, c.launching, c.busy, std::nullopt, c.issue, false};
        EXPECT_EQ(c.english, detail(state));
        state.uk = true;
        EXPECT_EQ(c.ukrainian, detail(state));
    }
}

// The reason of a system error comes first, in the window's language where the window knows it,
// then the path, shortened in the middle; the no-space refusal says how much and where.
TEST(Texts, detailOfSystemErrorsAndOfNoSpace) {
    const std::string data = "/home/ann/.local/share/velmora";
    const std::string deep = data + "/A/Velmora.app/Contents/Resources/world.pak";
    const std::string shortDeep = "/home/ann/…/Resources/world.pak";
    // 55 characters, 92 bytes: cut by characters.
    const std::string cyrillic = "/home/ганна/Завантаження/Ігри/Велмора/дані/ще/одна/тека";
    const std::string unknown = std::generic_category().message(ENOEXEC);
    struct Case {
        const char* name;
        std::exception_ptr issue;
        std::string english;
        std::string ukrainian;
    };
    const Case cases[] = {
        {"read-only, a long path", failedAt(EROFS, deep), "Read-only file system: " + shortDeep,
         "Файлова система лише для читання: " + shortDeep},
        {"permission denied", failedAt(EACCES, data), "Permission denied: " + data,
         "Доступ заборонено: " + data},
        {"operation not permitted", failedAt(EPERM, data), "Permission denied: " + data,
         "Доступ заборонено: " + data},
        {"no such file, a path one character over the bound", failedAt(ENOENT, data + "/active"),
         "No such file or folder: /home/ann/…/share/velmora/active",
         "Немає такого файлу чи папки: /home/ann/…/share/velmora/active"},
        {"not a folder", failedAt(ENOTDIR, data), "No such file or folder: " + data,
         "Немає такого файлу чи папки: " + data},
        {"a path that holds a mark of the texts", failedAt(ENOTDIR, "/tmp/%1%2%"),
         "No such file or folder: /tmp/%1%2%", "Немає такого файлу чи папки: /tmp/%1%2%"},
        {"too many open files", failedAt(EMFILE, data), "Too many open files: " + data,
         "Забагато відкритих файлів: " + data},
        {"too many open files in the system", failedAt(ENFILE, data),
         "Too many open files: " + data, "Забагато відкритих файлів: " + data},
        {"input/output error, a path in Cyrillic", failedAt(EIO, cyrillic),
         "Input/output error: /home/…/дані/ще/одна/тека",
         "Помилка введення-виведення: /home/…/дані/ще/одна/тека"},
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
        int refusals;
        std::string english;
        std::string ukrainian;
    };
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
        std::optional<seconds> left;
        const char* english;
        const char* ukrainian;
    };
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
    EXPECT_EQ("23% downloaded — continues where it stopped", unfinishedDownload(false, 23));
    EXPECT_EQ("Завантажено 23% — продовжиться з того ж місця", unfinishedDownload(true, 23));
    EXPECT_EQ("Resume install", button(false, "resume"));
    EXPECT_EQ("Продовжити встановлення", button(true, "resume"));
    EXPECT_EQ("Open website", button(false, "site"));
    EXPECT_EQ("Відкрити сайт", button(true, "site"));
    EXPECT_THROW((void)button(false, "play"), std::logic_error);
}

TEST(Texts, chooserAndSite) {
    EXPECT_EQ("Play", t(false, "Play", "Грати"));
    EXPECT_EQ("Грати", t(true, "Play", "Грати"));
    EXPECT_EQ(VELMORA_PUBLISHER_SITE, site);
}

} // namespace
} // namespace velmora::texts
