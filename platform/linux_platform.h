#pragma once

#include "platform/platform.h"

namespace velmora {

// The desktop services on Linux: XDG folders, QSettings, Qt resources, /proc, X11 and POSIX
// processes. Needs a QGuiApplication for the keyboard and window operations.
class LinuxPlatform final : public Platform {
  public:
    LinuxPlatform();

    // The XDG data home + "Velmora/Player": $XDG_DATA_HOME when it is an absolute path (a relative
    // one is ignored), else $HOME/.local/share. Throws std::runtime_error when neither is absolute.
    [[nodiscard]] std::filesystem::path dataFolder() const override;

    // QSettings of organization "Velmora", application "Launcher".
    [[nodiscard]] bool userDefault(const QString& key) const override;
    void setUserDefault(const QString& key, bool value) override;
    [[nodiscard]] QString setting(const QString& key) const override;

    // ":/velmora/NAME.EXTENSION"; the publisher's key is there only when the build named a file.
    // Throws std::runtime_error with Qt's description when it exists but cannot be read.
    [[nodiscard]] std::optional<QByteArray> resource(const QString& name,
                                                     const QString& extension) const override;

    [[nodiscard]] bool shiftHeld() const override;
    [[nodiscard]] QStringList arguments() const override;

    // Scans /proc for processes whose executable (or, for a "#!" script, the script the
    // interpreter runs) lies inside a "*.app" folder whose Contents/Info.plist names
    // bundleIdentifier, and returns those whose parent is not one of them: the roots of the
    // games' process trees. A game's forked children, helpers or copies of it not yet replaced
    // by their exec, are left out; one orphaned when its game ended is a root again. Processes
    // that cannot be inspected are skipped. In ascending pid order.
    [[nodiscard]] std::vector<Process> running(const QString& bundleIdentifier) const override;

    // On X11, asks the window manager to activate the process's first top-level window
    // (_NET_ACTIVE_WINDOW). Does nothing on other window systems (Wayland, offscreen).
    void activate(const Process& process) override;

    // Starts BUNDLE/Contents/MacOS/Velmora with no arguments, the launcher's environment and
    // standard streams on /dev/null, in a session of its own, as the launcher's child: the
    // launcher looks for its end a few times a second and reaps it, and once the launcher ends
    // the game is handed to the system like any orphan. Returns once the executable runs, or
    // throws std::system_error when it cannot be started.
    void open(const std::filesystem::path& bundle, Ended ended) override;

    // Hands the address to the desktop's xdg-open, and calls failed when xdg-open cannot be
    // started or ends with a failure (no browser for the address).
    void browse(const QUrl& url, std::function<void()> failed) override;

    // QCoreApplication::quit, queued so that it also works before the event loop runs.
    void terminate() override;
};

} // namespace velmora
