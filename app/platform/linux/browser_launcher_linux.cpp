#include "app/platform/browser_launcher.h"

#include <QProcess>
#include <QStringList>

#include <stdexcept>

bool launch_default_browser(const QString &url) {
    if (!is_launchable_address(url)) return false;
    // An argument list, not a command line: the address reaches xdg-open as
    // exactly one argument, whatever quotes, blanks or $(...) it holds.
    return QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{url});
}

bool direct_browser_start_available() { return false; }

void start_browser_detached(const QString &, const QString &) {
    throw std::runtime_error("starting a browser directly is only done on Windows");
}
