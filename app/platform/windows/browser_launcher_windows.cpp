#include "app/platform/browser_launcher.h"

#include "app/platform/windows/core/browser_core.h"

bool launch_default_browser(const QString &url) { return shell_open_web_address(url.toStdWString()); }

bool direct_browser_start_available() { return true; }

void start_browser_detached(const QString &program, const QString &url) {
    start_detached(program.toStdWString(), url.toStdWString());
}
