#include "app/platform/browser_launcher.h"
#include "app/platform/linux/core/browser_core.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <stdexcept>

namespace {

// How long xdg-open gets to say whether it found a program for the address.
// Launchers that hand the address on end within a fraction of a second; one
// still running after this has started the browser and stays with it.
constexpr std::chrono::milliseconds LAUNCHER_VERDICT_WAIT{3000};
constexpr std::chrono::milliseconds POLL_INTERVAL{20};

// The wait runs inside a click handler, so the window's events go on being
// handled meanwhile: it keeps painting and answering.
void wait_handling_events(const WatchedProcess &launcher) {
    if (!QCoreApplication::instance()) {
        launcher.wait_for(LAUNCHER_VERDICT_WAIT);
        return;
    }
    const QDeadlineTimer deadline(LAUNCHER_VERDICT_WAIT);
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(POLL_INTERVAL);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (launcher.end() || deadline.hasExpired()) loop.quit();
    });
    poll.start();
    loop.exec();
}

bool run_xdg_open(const QString &address) {
    std::shared_ptr<WatchedProcess> launcher;
    try {
        // An argument list, not a command line: the address reaches xdg-open as
        // exactly one argument, whatever quotes, blanks or $(...) it holds.
        launcher = start_watched("xdg-open", {address.toStdString()});
    } catch (const std::exception &) {
        return false;
    }
    wait_handling_events(*launcher);
    return launcher_opened(*launcher);
}

}  // namespace

bool launch_default_browser(const QString &url) {
    if (!is_launchable_address(url)) return false;
    return run_xdg_open(url);
}

bool open_with_desktop_handler(const QUrl &url) {
    // Qt's desktop services start xdg-open here and report success as soon as
    // it runs, whatever it then finds; asking xdg-open ourselves gets its
    // verdict. Without xdg-open, Qt's own search for a browser is still worth
    // a try.
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty()) return QDesktopServices::openUrl(url);
    const QString address = QString::fromUtf8(url.toEncoded());
    if (!is_launchable_address(address)) return false;
    return run_xdg_open(address);
}

bool direct_browser_start_available() { return false; }

void start_browser_detached(const QString &, const QString &) {
    throw std::runtime_error("starting a browser directly is only done on Windows");
}
