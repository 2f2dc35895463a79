#pragma once

#include "engine/format/names.h"
#include "platform/platform.h"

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

    // What the Model did.
    std::vector<std::pair<QString, bool>> stored; // every setUserDefault, in order
    mutable std::vector<QString> asked;           // identifiers passed to running()
    std::vector<Process> activated;
    std::vector<std::filesystem::path> opened;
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
    void open(const std::filesystem::path& bundle) override {
        opened.push_back(bundle);
        if (openError)
            std::rethrow_exception(openError);
        if (opener)
            opener(bundle);
    }
    void terminate() override { ++terminated; }
    void browse(const QUrl& url) override { browsed.push_back(url); }
};

} // namespace velmora::test
