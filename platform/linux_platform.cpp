#include "platform/linux_platform.h"

#include "engine/format/names.h"
#include "platform/bundle.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QSettings>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <system_error>

// The resources of a static library register only when asked; the name is the one given to
// qt_add_resources. Outside any namespace, as Q_INIT_RESOURCE requires.
#ifdef VELMORA_HAS_PUBLISHER_KEY
static void initialiseResources() {
    Q_INIT_RESOURCE(velmora_publisher);
}
#endif

namespace velmora {

namespace {

QSettings settings() {
    return QSettings(QStringLiteral("Velmora"), QStringLiteral("Launcher"));
}

// The target of a /proc link, or nothing when it cannot be read (another user's process, one
// that just ended, a kernel thread).
std::optional<std::filesystem::path> link(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error)
        return std::nullopt;
    return target;
}

// argv[1] of a process: for a "#!" script it is the script, which exe does not show.
std::optional<std::filesystem::path> script(const std::filesystem::path& process) {
    QFile file(QString::fromStdString((process / "cmdline").string()));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> arguments = file.read(64 * 1024).split('\0');
    if (arguments.size() < 2 || !arguments[1].startsWith('/'))
        return std::nullopt;
    return std::filesystem::path(arguments[1].toStdString());
}

bool names(const std::filesystem::path& path, const QString& identifier) {
    for (const std::filesystem::path& folder : bundle::enclosing(path)) {
        if (bundle::identifier(folder / "Contents" / "Info.plist") == identifier)
            return true;
    }
    return false;
}

// The parent's pid from /proc/PID/stat, or nothing when the process has gone. The name in
// parentheses may hold spaces and parentheses itself, so the fields are counted from the last ')'.
std::optional<std::int64_t> parent(const std::filesystem::path& process) {
    QFile file(QString::fromStdString((process / "stat").string()));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray stat = file.read(4096);
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // ") S 1234 ...": the state, then the parent.
    const QList<QByteArray> fields = stat.mid(close + 1).trimmed().split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    std::int64_t pid = 0;
    const QByteArray& text = fields[1];
    const auto [last, parsed] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (parsed != std::errc() || last != text.data() + text.size())
        return std::nullopt;
    return pid;
}

// Only a file directly in some X.app/Contents/MacOS counts as a bundle's script, so an editor
// with a file of the bundle open is not taken for the game.
bool executableOfBundle(const std::filesystem::path& path) {
    const std::filesystem::path macos = path.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    return macos.filename() == "MacOS" && contents.filename() == "Contents" &&
           contents.parent_path().extension() == ".app";
}

} // namespace

LinuxPlatform::LinuxPlatform() {
#ifdef VELMORA_HAS_PUBLISHER_KEY
    initialiseResources();
#endif
}

std::filesystem::path LinuxPlatform::dataFolder() const {
    // The XDG base-directory rules: a relative XDG_DATA_HOME is ignored, and without one the data
    // home is $HOME/.local/share. A relative folder would move with the working directory.
    const QByteArray data = qgetenv("XDG_DATA_HOME");
    if (data.startsWith('/'))
        return std::filesystem::path(data.toStdString()) / gameName / "Player";
    const QByteArray home = qgetenv("HOME");
    if (!home.startsWith('/'))
        throw std::runtime_error(
            "No home folder to keep the game in: HOME is not an absolute path, and "
            "XDG_DATA_HOME does not name one either.");
    return std::filesystem::path(home.toStdString()) / ".local/share" / gameName / "Player";
}

bool LinuxPlatform::userDefault(const QString& key) const {
    return settings().value(key, false).toBool();
}

void LinuxPlatform::setUserDefault(const QString& key, bool value) {
    QSettings store = settings();
    store.setValue(key, value);
    store.sync();
}

QString LinuxPlatform::setting(const QString& key) const {
    return settings().value(key).toString();
}

std::optional<QByteArray> LinuxPlatform::resource(const QString& name,
                                                  const QString& extension) const {
    QFile file(QStringLiteral(":/velmora/") + name + u'.' + extension);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(file.errorString().toStdString());
    return file.readAll();
}

bool LinuxPlatform::shiftHeld() const {
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
}

QStringList LinuxPlatform::arguments() const {
    return QCoreApplication::arguments();
}

std::vector<Platform::Process> LinuxPlatform::running(const QString& bundleIdentifier) const {
    struct Match {
        std::int64_t pid, parent;
    };
    std::vector<Match> matches;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::int64_t pid = 0;
        const auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc() || last != name.data() + name.size())
            continue;
        const std::optional<std::filesystem::path> exe = link(it->path() / "exe");
        if (!exe)
            continue;
        bool match = names(*exe, bundleIdentifier);
        if (!match) {
            const std::optional<std::filesystem::path> path = script(it->path());
            match = path && executableOfBundle(*path) && names(*path, bundleIdentifier);
        }
        if (!match)
            continue;
        if (const std::optional<std::int64_t> up = parent(it->path()))
            matches.push_back({pid, *up});
    }
    const auto byPid = [](const Match& a, const Match& b) { return a.pid < b.pid; };
    std::sort(matches.begin(), matches.end(), byPid);

    // A game's forked children (a copy of it before its exec, a helper it keeps) belong to that
    // game and are not a second one. A child that outlives its game has been handed to a new
    // parent by then, and is reported in its place.
    std::vector<Process> found;
    for (const Match& m : matches) {
        if (!std::binary_search(matches.begin(), matches.end(), Match{m.parent, 0}, byPid))
            found.push_back({m.pid});
    }
    return found;
}

void LinuxPlatform::terminate() {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
}

void LinuxPlatform::browse(const QUrl& url, std::function<void()> failed) {
    // xdg-open ends with a failure when the desktop has no browser for the address; a browser it
    // started may keep it waiting until the browser ends, which says nothing of the address.
    auto* opener = new QProcess(QCoreApplication::instance());
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(opener, &QProcess::errorOccurred, opener,
                     [opener, failed](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart)
                             return;
                         opener->deleteLater();
                         if (failed)
                             failed();
                     });
    QObject::connect(opener, &QProcess::finished, opener,
                     [opener, failed](int code, QProcess::ExitStatus status) {
                         opener->deleteLater();
                         if ((status != QProcess::NormalExit || code != 0) && failed)
                             failed();
                     });
    opener->start(QStringLiteral("xdg-open"), {url.toString()});
}

} // namespace velmora
