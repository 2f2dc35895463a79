#include "platform/instance.h"

#include "engine/base/descriptor.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora {

namespace {

// The one message a launcher sends, line feed included.
constexpr char raise[] = "raise\n";

// How long a launcher waits for the one already open to take its message, in milliseconds. A
// local socket that is listened on takes a connection and a few bytes at once, even before the
// other launcher's event loop runs, so this bounds only a system in trouble.
constexpr int patience = 5'000;

// Holds an exclusive lock on the file at path, made if missing, from construction to destruction,
// waiting while another process holds it. The lock goes with the process, also when it crashes.
class Turn {
  public:
    explicit Turn(const std::string& path) {
        // O_NOFOLLOW: a link planted at the name must not make the launcher open another file.
        descriptor_.reset(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (!descriptor_)
            throw std::system_error(errno, std::generic_category(), path);
        while (::flock(descriptor_.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), path);
        }
    }

  private:
    Descriptor descriptor_;
};

// $XDG_RUNTIME_DIR when it is an absolute path to a folder of the user's; else the temporary
// folder. A runtime folder handed down by "su" belongs to the user before, and may not be written.
QString runtime() {
    const QByteArray folder = qgetenv("XDG_RUNTIME_DIR");
    struct stat status {};
    if (folder.startsWith('/') && ::stat(folder.constData(), &status) == 0 &&
        S_ISDIR(status.st_mode) && status.st_uid == ::getuid())
        return QString::fromLocal8Bit(folder);
    return QDir::tempPath();
}

} // namespace

QString Instance::name(const std::filesystem::path& folder) {
    // A folder whose path cannot be resolved (a parent that may not be read) is named as given.
    std::error_code error;
    std::filesystem::path path = std::filesystem::weakly_canonical(folder, error);
    if (error)
        path = folder;
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(path.string()),
                                                       QCryptographicHash::Sha256)
                                  .toHex()
                                  .left(32);

    // The temporary folder is shared: the user's id in the name keeps two users apart there too.
    return runtime() + QStringLiteral("/velmora-") + QString::number(::getuid()) + u'-' +
           QString::fromLatin1(digest);
}

std::unique_ptr<Instance> Instance::claim(const std::filesystem::path& folder) {
    const QString path = name(folder);
    // Without the turn, two launchers started at once could both find no one listening, and the
    // second's removal of the socket would take it from the first, which then listens on nothing.
    const Turn turn((path + QStringLiteral(".lock")).toStdString());

    QLocalSocket other;
    other.connectToServer(path);
    if (other.waitForConnected(patience)) {
        other.write(raise);
        other.waitForBytesWritten(patience);
        other.disconnectFromServer();
        if (other.state() != QLocalSocket::UnconnectedState)
            other.waitForDisconnected(patience);
        return nullptr;
    }

    // No one answers at the name: what is there is a socket a crashed launcher left, or nothing.
    QLocalServer::removeServer(path);
    return std::make_unique<Instance>(Key(), path);
}

Instance::Instance(Key, const QString& path) {
    // Only the user may connect: anyone else's launcher has a data folder of its own.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path))
        throw std::runtime_error(path.toStdString() + ": " + server_.errorString().toStdString());
    connect(&server_, &QLocalServer::newConnection, this, &Instance::answer);
}

void Instance::answer() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The message may have arrived with the connection, before anything watches for it.
        const auto read = [this, socket] {
            if (!socket->canReadLine())
                return;
            if (socket->readLine() == raise)
                emit asked();
            socket->disconnectFromServer();
        };
        connect(socket, &QLocalSocket::readyRead, socket, read);
        read();
    }
}

} // namespace velmora
