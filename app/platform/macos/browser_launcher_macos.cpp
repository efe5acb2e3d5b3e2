#include "app/platform/browser_launcher.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <stdexcept>

bool launch_default_browser(const QString &url) {
    if (!is_launchable_address(url)) return false;
    // `open` hands the address to the handler registered for its scheme; the
    // address is one argument of an argument list, no shell is involved.
    return QProcess::startDetached(QStringLiteral("/usr/bin/open"), QStringList{url});
}

// The toolkit's answer here is the system's own: it says whether a handler took
// the address.
bool open_with_desktop_handler(const QUrl &url) { return QDesktopServices::openUrl(url); }

bool direct_browser_start_available() { return false; }

void start_browser_detached(const QString &, const QString &) {
    throw std::runtime_error("starting a browser directly is only done on Windows");
}
