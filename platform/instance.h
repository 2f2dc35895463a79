#pragma once

// Instance: the one launcher of a data folder.

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <filesystem>
#include <memory>

namespace velmora {

// The one launcher of a data folder, as desktop applications keep one window. The first launcher
// started for a folder listens on a local socket named for the folder and the user; a launcher
// started later for the same folder finds it, asks it to bring its window to the front and ends,
// where it would otherwise open a second window that cannot take the folder's lock. Two users, or
// one user's two data folders, never share a socket. A socket file left behind by a launcher that
// crashed answers no one, and the next launcher takes its place.
class Instance final : public QObject {
    Q_OBJECT
  public:
    // Becomes folder's one launcher and returns it, listening until it is destroyed; or, when
    // another launcher is that already, asks that one to raise its window and returns nothing:
    // the caller then ends without a window. folder need not exist. Launchers that start at the
    // same moment take turns, so exactly one of them listens. Throws std::system_error when the
    // lock file beside the socket cannot be opened or locked, std::runtime_error with Qt's
    // description when the socket cannot be made. Main thread; needs a QCoreApplication.
    [[nodiscard]] static std::unique_ptr<Instance> claim(const std::filesystem::path& folder);

    // The path of folder's socket: in $XDG_RUNTIME_DIR when that is an absolute path to a folder
    // the user owns, else in the temporary folder; named for the user's id and a digest of the
    // folder's canonical path (as far as it exists), so that two spellings of one folder meet. A
    // lock file of the same name plus ".lock" stays beside it.
    [[nodiscard]] static QString name(const std::filesystem::path& folder);

    // Only claim() makes an Instance, once no other launcher answers at path: listens there.
    struct Key {
      private:
        friend class Instance;
        Key() = default;
    };
    Instance(Key, const QString& path);

    // Stops listening and removes the socket file, so the next launcher finds none to take over.
    ~Instance() override = default;

  signals:
    // Another launcher for the same data folder started and has ended: the window should come to
    // the front. Emitted on the main thread, once for each such launcher.
    void asked();

  private:
    void answer();

    QLocalServer server_{this};
};

} // namespace velmora
