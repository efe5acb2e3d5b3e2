#include "app/platform/browser_launcher.h"

#include "app/platform/windows/core/browser_core.h"

#include <QDesktopServices>
#include <QUrl>

bool launch_default_browser(const QString &url) { return shell_open_web_address(url.toStdWString()); }

// The toolkit's answer here is the system's own: it says whether a handler took
// the address.
bool open_with_desktop_handler(const QUrl &url) { return QDesktopServices::openUrl(url); }

bool direct_browser_start_available() { return true; }

void start_browser_detached(const QString &program, const QString &url) {
    start_detached(program.toStdWString(), url.toStdWString());
}
