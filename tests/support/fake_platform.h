#pragma once

#include "engine/format/names.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QMap>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace velmora::test {

// A Platform whose answers the test sets and whose actions it records.
class FakePlatform final : public Platform {
  public:
    explicit FakePlatform(std::filesystem::path folder) : folder(std::move(folder)) {}

    // What the launcher would find.
    std::filesystem::path folder;
    std::exception_ptr folderError; // thrown by dataFolder() when set
    QMap<QString, bool> defaults;
    QMap<QString, QString> texts;        // text settings
    std::optional<QByteArray> publisher; // the "publisher" "txt" resource
    bool shift = false;
    QStringList argv{QStringLiteral("velmora-launcher")};
    std::vector<Process> processes;                           // running with the game's identifier
    std::exception_ptr openError;                             // thrown by open() when set
    std::function<void(const std::filesystem::path&)> opener; // really opens, when set
    // The wait status the game open() starts ends with, at once (from the event loop): by
    // default 0, a game that closed well, so that the launcher ends as soon as it opened it;
    // none: a game that runs on.
    std::optional<int> endsWith = 0;
    bool browser = true; // the desktop has a browser for browse()

    // What the Model did.
    std::vector<std::pair<QString, bool>> stored; // every setUserDefault, in order
    mutable std::vector<QString> asked;           // identifiers passed to running()
    std::vector<Process> activated;
    std::vector<std::filesystem::path> opened;
    Ended ended; // what the last open() was told to call when the game ends
    int terminated = 0;
    std::vector<QUrl> browsed;

    std::filesystem::path dataFolder() const override {
        if (folderError)
            std::rethrow_exception(folderError);
        return folder;
    }
    bool userDefault(const QString& key) const override { return defaults.value(key, false); }
    void setUserDefault(const QString& key, bool value) override {
        defaults[key] = value;
        stored.emplace_back(key, value);
    }
    QString setting(const QString& key) const override { return texts.value(key); }
    std::optional<QByteArray> resource(const QString& name,
                                       const QString& extension) const override {
        if (name == u"publisher" && extension == u"txt")
            return publisher;
        return std::nullopt;
    }
    bool shiftHeld() const override { return shift; }
    QStringList arguments() const override { return argv; }
    std::vector<Process> running(const QString& identifier) const override {
        asked.push_back(identifier);
        const QString game = QString::fromUtf8(bundleIdentifier.data(),
                                               static_cast<qsizetype>(bundleIdentifier.size()));
        return identifier == game ? processes : std::vector<Process>{};
    }
    void activate(const Process& process) override { activated.push_back(process); }
    void open(const std::filesystem::path& bundle, Ended whenEnded) override {
        opened.push_back(bundle);
        if (openError)
            std::rethrow_exception(openError);
        if (opener)
            opener(bundle);
        ended = std::move(whenEnded);
        // From the event loop, as the launcher's own look finds it.
        if (endsWith && ended)
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [ended = ended, status = *endsWith] { ended(status); }, Qt::QueuedConnection);
    }
    void terminate() override { ++terminated; }
    void browse(const QUrl& url, std::function<void()> failed) override {
        browsed.push_back(url);
        if (!browser && failed)
            failed();
    }
};

} // namespace velmora::test
