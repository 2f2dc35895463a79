#pragma once

#include "controller/model.h"
#include "engine/format/names.h"
#include "engine/update/windowed.h"
#include "tests/support/fake_channel.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_transport.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"
#include "ui/shell.h"

#include <QQuickItem>
#include <QQuickView>
#include <QSize>
#include <QStringList>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QSize& size, std::ostream* out) {
    *out << size.width() << " x " << size.height();
}

namespace velmora::test {

// The launcher window as the shell makes it, over a real Model with a fake platform and a
// channel in memory. The verifier is /bin/true: the window's tests are not about code signatures.
// Started with "--manage" unless told otherwise, so that no attempt begins on its own; held names
// the one fetch to hold from the start, before the window can begin an attempt. windowed: the
// chunks come through the launcher's window of transfers, over a transport that answers from the
// channel, so that the Model knows what a run downloads.
class Launcher {
  public:
    explicit Launcher(const std::vector<File>& files = game(), bool manage = true,
                      const std::string& held = {}, bool windowed = false)
        : channel(signer, files), platform(dir / "data"),
          model(platform, watchedFetch(), "/bin/true", windowed ? transports() : Transports()) {
        platform.publisher = QByteArray::fromStdString(signer.publicText());
        if (manage)
            platform.argv << QStringLiteral("--manage");
        if (!held.empty())
            channel.hold(held);
        window = velmora::launcherWindow(model);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // Lets a run still under way end before its folder goes, so no engine thread outlives it.
    ~Launcher() {
        model.cancel();
        channel.release();
        EXPECT_TRUE(QTest::qWaitFor([this] { return !model.busy() || model.launching(); }, 30'000));
    }

    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Makes the data folder's "active" exist, which is all "installed" asks, and has the Model
    // notify, as any write of its state does, so that the view reads it again.
    void install() {
        std::filesystem::create_directories(dir / "data");
        std::ofstream(dir / "data" / "active") << "A";
        model.setUk(model.uk());
    }

    [[nodiscard]] QQuickItem* root() const { return window->rootObject(); }
    // Searched by visual children: a Repeater's items have no QObject parent.
    [[nodiscard]] QQuickItem* item(const char* name) const {
        QQuickItem* found = find(root(), QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    [[nodiscard]] QString text(const char* name) const {
        return item(name)->property("text").toString();
    }
    [[nodiscard]] QStringList buttons() const { return root()->property("buttons").toStringList(); }
    [[nodiscard]] QString figures() const { return root()->property("figures").toString(); }
    [[nodiscard]] double fill() const { return root()->property("fill").toDouble(); }
    // The top-left corner of an item in the window, in points.
    // Positioners and layouts place their items at the next polish, so that comes first.
    [[nodiscard]] QPointF at(const char* name) const {
        EXPECT_TRUE(QQuickTest::qWaitForPolish(window.get()));
        return item(name)->mapToScene(QPointF(0, 0));
    }

    // Clicks an item a few points inside its top-left corner, once it has stood long enough to
    // take a click, as a player's deliberate click comes.
    void click(const char* name) const {
        EXPECT_TRUE(settle(name)) << name;
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, (at(name) + QPointF(3, 3)).toPoint());
    }

    // Waits until the control takes presses: a fresh one ignores them for the platform's
    // double-click interval.
    [[nodiscard]] bool settle(const char* name) const {
        return QTest::qWaitFor([&] { return item(name)->property("settled").toBool(); }, 5'000);
    }

    // Plays online and waits until the fetch of name is held.
    [[nodiscard]] bool playUntil(const std::string& name) {
        channel.hold(name);
        model.play(false);
        return QTest::qWaitFor([this] { return channel.waiting(); }, 10'000) &&
               QTest::qWaitFor([this] { return model.total() > 0; }, 10'000);
    }

    TempDir dir;
    Signer signer;
    FakeChannel channel;
    // Bytes of each chunk that the fetch says have arrived before the channel answers, the way
    // the download client watches a slow transfer; none unless a test sets it.
    std::atomic<std::int64_t> partial = 0;
    // How long each chunk's fetch takes, as over a slow line; none unless a test sets it.
    std::atomic<int> delayMs = 0;
    // Of a windowed launcher's transport: the bytes a second each transfer under way says it has
    // received, and the serial numbers of the transfers that never end.
    std::int64_t trickle = 0;
    std::set<std::size_t> heldTransfers;
    FakePlatform platform;
    Model model;
    std::unique_ptr<QQuickView> window;

  private:
    [[nodiscard]] WatchedFetch watchedFetch() {
        return [this, fetch = channel.fetch()](std::string_view name, std::stop_token stop,
                                               const Received& received) {
            if (partial > 0 && name.starts_with(objectName("")))
                received(partial);
            if (delayMs > 0 && name.starts_with(objectName("")))
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            return fetch(name, std::move(stop));
        };
    }

    // Transports that answer each transfer from the channel, held fetches held, as trickle and
    // heldTransfers say when the run opens its window.
    [[nodiscard]] Transports transports() {
        return [this, fetch = channel.fetch()](const std::vector<Channel>&, int, int,
                                               std::int64_t) -> std::unique_ptr<Transport> {
            auto transport =
                std::make_unique<FakeTransport>(std::make_shared<FakeTransport::Log>());
            transport->answer = [fetch](const std::string& name) { return fetch(name, {}); };
            transport->trickle = trickle;
            transport->held = heldTransfers;
            return transport;
        };
    }

    static QQuickItem* find(QQuickItem* item, const QString& name) {
        if (item->objectName() == name)
            return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = find(child, name))
                return found;
        return nullptr;
    }
};

} // namespace velmora::test
