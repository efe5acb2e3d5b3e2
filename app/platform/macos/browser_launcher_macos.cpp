#include "app/platform/browser_launcher.h"

#include "app/platform/macos/core/browser_core.h"

#include <QDesktopServices>
#include <QUrl>

#include <stdexcept>

bool launch_default_browser(const QString &url) {
    if (!is_launchable_address(url)) return false;
    return open_with_launch_services(url.toStdString());
}

// The toolkit's answer here is the system's own: it says whether a handler took
// the address.
bool open_with_desktop_handler(const QUrl &url) { return QDesktopServices::openUrl(url); }

bool direct_browser_start_available() { return false; }

void start_browser_detached(const QString &, const QString &) {
    throw std::runtime_error("starting a browser directly is only done on Windows");
}
