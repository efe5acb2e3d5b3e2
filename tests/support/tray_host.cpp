#include "support/tray_host.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

// Last: Xlib's macros clash with names in Qt's headers.
#include "app/platform/linux/core/x11_display.h"

#include <X11/Xlib.h>

namespace {

QStringList xdotool_search(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), QStringList{QStringLiteral("search")} + arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

template <typename Condition>
bool wait_until(Condition condition, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents();
        QThread::msleep(50);
    }
    return true;
}

// `window` and its parents up to the root window.
QList<Window> ancestry(Display *d, Window window) {
    QList<Window> chain;
    while (window != None) {
        chain << window;
        Window root = None, parent = None, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, window, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == root) break;
        window = parent;
    }
    return chain;
}

}  // namespace

TrayHost::~TrayHost() { stop(); }

bool TrayHost::start() {
    stop();
    _trayer = std::make_unique<ProgramProcess>(
        QStringLiteral("trayer"),
        QStringList{QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                    QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                    QStringLiteral("--height"), QStringLiteral("24"), QStringLiteral("--transparent"),
                    QStringLiteral("false")},
        QProcessEnvironment::systemEnvironment());
    if (!_trayer->start()) return false;
    return wait_until([] { return tray_selection_owned(); }, 15000);
}

bool TrayHost::stop() {
    if (!_trayer) return !tray_selection_owned();
    _trayer->terminate();
    _trayer.reset();
    return wait_until([] { return !tray_selection_owned(); }, 10000);
}

bool TrayHost::tray_selection_owned() {
    Display *d = open_x_display();
    if (!d) return false;
    const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    const bool owned = XGetSelectionOwner(d, selection) != None;
    XCloseDisplay(d);
    return owned;
}

bool TrayHost::holds(const QString &window_id) const {
    if (!_trayer) return false;
    const QStringList tray_windows = xdotool_search({QStringLiteral("--pid"), QString::number(_trayer->pid())});
    if (tray_windows.isEmpty()) return false;
    Display *d = open_x_display();
    if (!d) return false;
    bool inside = false;
    const QList<Window> chain = ancestry(d, Window(window_id.toULong()));
    for (const QString &tray : tray_windows) {
        // The window itself does not count: only being inside one of trayer's.
        if (chain.mid(1).contains(Window(tray.toULong()))) inside = true;
    }
    XCloseDisplay(d);
    return inside;
}

QString TrayHost::docked_window_of(qint64 pid, int timeout_ms) const {
    QString docked;
    wait_until(
        [&] {
            for (const QString &window : xdotool_search({QStringLiteral("--pid"), QString::number(pid)})) {
                if (holds(window)) {
                    docked = window;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return docked;
}
