#include "platform/linux_platform.h"

#include "engine/layout.h"
#include "platform/bundle.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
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
    std::vector<Process> found;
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
        if (match)
            found.push_back({pid});
    }
    std::sort(found.begin(), found.end(),
              [](const Process& a, const Process& b) { return a.pid < b.pid; });
    return found;
}

void LinuxPlatform::terminate() {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
}

} // namespace velmora
