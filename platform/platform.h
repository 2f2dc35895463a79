#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace velmora {

// The desktop services the controller needs, one operation each. The launcher uses
// LinuxPlatform; tests put a fake in its place. Every operation is called on the main thread.
class Platform {
  public:
    // A running application found by its bundle identifier.
    struct Process {
        std::int64_t pid = 0;
        friend bool operator==(const Process&, const Process&) = default;
    };

    virtual ~Platform() = default;

    // The launcher's data folder (it need not exist yet; the Updater makes it). Throws the
    // platform's error when the user has none (no usable home folder).
    [[nodiscard]] virtual std::filesystem::path dataFolder() const = 0;

    // A per-user Bool setting; an absent key reads false.
    [[nodiscard]] virtual bool userDefault(const QString& key) const = 0;
    virtual void setUserDefault(const QString& key, bool value) = 0;
    // A per-user text setting from the same store; empty when absent.
    [[nodiscard]] virtual QString setting(const QString& key) const = 0;

    // The whole content of a resource compiled into the launcher ("publisher", "txt"), or nothing
    // when the build carries none. Throws the platform's error when it exists but cannot be read.
    [[nodiscard]] virtual std::optional<QByteArray> resource(const QString& name,
                                                             const QString& extension) const = 0;

    // Whether Shift is held at this moment.
    [[nodiscard]] virtual bool shiftHeld() const = 0;

    // The launcher's command-line arguments, the program's name first.
    [[nodiscard]] virtual QStringList arguments() const = 0;

    // The running applications whose bundle carries that identifier, possibly none: one entry per
    // start of the application, however many processes it has forked since.
    [[nodiscard]] virtual std::vector<Process> running(const QString& bundleIdentifier) const = 0;

    // Brings the application's windows to the front, where the desktop allows it.
    virtual void activate(const Process& process) = 0;

    // Called on the main thread with how a game opened by open() ended: its wait status, as
    // waitpid() gives it.
    using Ended = std::function<void(int status)>;

    // Starts the application bundle's executable as a process of its own, which lives on when
    // the launcher ends. ended, when given, is called if the process ends while the launcher
    // still runs. Throws std::system_error when it cannot be started.
    virtual void open(const std::filesystem::path& bundle, Ended ended) = 0;

    // Ends the launcher once control returns to the event loop.
    virtual void terminate() = 0;

    // Opens a web page in the desktop's browser. failed, when given, is called on the main
    // thread when the desktop has no browser to open it with (or the one it has refused it);
    // what a browser does with the page is its own.
    virtual void browse(const QUrl& url, std::function<void()> failed) = 0;
};

} // namespace velmora
