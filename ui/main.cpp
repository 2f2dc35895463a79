// velmora-launcher: the application shell. One launcher for each data folder, one Model, one
// window bound to it, the automatic first attempt when the window appears, and the end of the
// process when the window closes.

#include "controller/model.h"
#include "platform/instance.h"
#include "platform/linux_platform.h"
#include "ui/shell.h"

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

namespace {

constexpr char help[] =
    "Usage: velmora-launcher [--manage] [Qt options]\n"
    "The Velmora launcher: checks the game's update channel, installs or updates the game in\n"
    "its data folder, proves the installation, opens the game and quits.\n"
    "\n"
    "  --manage       open the window without starting an attempt (as does holding Shift)\n"
    "  -h, --help     show this help and exit\n"
    "  -v, --version  show the version and exit\n";

// Ends the process at once, with the Model, its Updater and the window still in place: an engine
// thread may still be downloading or validating, and unwinding would pull the Model out from
// under it. The thread owns nothing that needs an orderly end: the user default is written as it
// is set, every chunk on disk is proved again by the next run, and the data folder's lock goes
// with the process. Waiting for it would keep a closed launcher alive.
[[noreturn]] void end(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// The data folder, or nothing when the user has none: the window then opens all the same, and
// its every attempt tells why.
std::optional<std::filesystem::path> folder(const velmora::Platform& platform) {
    try {
        return platform.dataFolder();
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

} // namespace

int main(int argc, char** argv) {
    // Answered before the application object exists, so that they need no display. Every other
    // argument, "--manage" included, goes on to Qt and the Model.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(help, stdout);
            return EXIT_SUCCESS;
        }
        if (arg == "--version" || arg == "-v") {
            std::fputs("velmora-launcher " VELMORA_VERSION "\n", stdout);
            return EXIT_SUCCESS;
        }
    }

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("velmora-launcher"));
    QGuiApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.velmora.Launcher"));
    // Closing the one window ends the launcher, also during a download.
    QGuiApplication::setQuitOnLastWindowClosed(true);

    try {
        velmora::LinuxPlatform platform;
        // Before the Model and the window: a launcher started while another is open for the same
        // data folder brings that one's window to the front and ends, with neither a window nor an
        // attempt of its own. The folder's lock stays for what else may hold it (velmora-update).
        std::unique_ptr<velmora::Instance> instance;
        if (const std::optional<std::filesystem::path> data = folder(platform)) {
            // A socket that cannot be made (a runtime folder that refuses it) costs only this:
            // the window still opens, and the folder's lock still keeps a second one out.
            try {
                instance = velmora::Instance::claim(*data);
                if (!instance)
                    end(EXIT_SUCCESS);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "velmora-launcher: %s; not the data folder's only window\n",
                             error.what());
            }
        }
        velmora::Model model(platform); // made before the window's content, which binds to it
        const auto launcher = velmora::launcherWindow(model);
        if (instance)
            QObject::connect(instance.get(), &velmora::Instance::asked, launcher.get(),
                             [&launcher] { velmora::raise(*launcher); });
        launcher->show();
        const int status = app.exec();
        // end() runs no destructors, and the socket file goes with this one.
        instance.reset();
        end(status);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmora-launcher: %s\n", error.what());
        end(EXIT_FAILURE);
    }
}
