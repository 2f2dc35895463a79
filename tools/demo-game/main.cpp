// The demo game: a window titled "Velmora" that stays until it is closed. It stands in for the
// real game so that the launcher has a bundle to install, verify and open.

#include <QFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QRasterWindow>
#include <QRect>

#include <cstdio>
#include <string_view>

namespace {

class GameWindow : public QRasterWindow {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QLinearGradient night(0, 0, 0, height());
        night.setColorAt(0, QColor(6, 8, 20));
        night.setColorAt(1, QColor(40, 14, 12));
        painter.fillRect(QRect(QPoint(0, 0), size()), night);

        painter.setPen(QColor(237, 191, 122));
        QFont title(QStringLiteral("Linux Libertine O"));
        title.setStyleHint(QFont::Serif);
        title.setPixelSize(72);
        painter.setFont(title);
        painter.drawText(QRect(QPoint(0, 0), size()).adjusted(0, 0, 0, -60), Qt::AlignCenter,
                         QStringLiteral("Velmora"));

        QFont caption;
        caption.setPixelSize(16);
        painter.setFont(caption);
        painter.setPen(QColor(255, 240, 214, 200));
        painter.drawText(QRect(QPoint(0, 0), size()).adjusted(0, 80, 0, 0), Qt::AlignCenter,
                         QStringLiteral("The curtain rises. Close this window to leave the game."));
    }
};

} // namespace

int main(int argc, char** argv) {
    // Answered before the application object exists, so that they work without a display.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs("Usage: velmora-demo-game [Qt options]\n"
                       "The demo game that the launcher installs and opens: one window titled\n"
                       "\"Velmora\" that stays until it is closed.\n\n"
                       "  -h, --help     show this help and exit\n"
                       "  -v, --version  show the version and exit\n",
                       stdout);
            return 0;
        }
        if (arg == "--version" || arg == "-v") {
            std::fputs("velmora-demo-game " VELMORA_VERSION "\n", stdout);
            return 0;
        }
    }

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Velmora"));
    QGuiApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

    GameWindow window;
    window.setTitle(QStringLiteral("Velmora"));
    window.resize(960, 540);
    window.show();
    return app.exec();
}
