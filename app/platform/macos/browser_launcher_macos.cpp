#include "app/platform/browser_launcher.h"

#include "app/platform/macos/core/browser_core.h"

#include <stdexcept>

bool launch_default_browser(const QString &url) {
    if (!is_launchable_address(url)) return false;
    return open_with_launch_services(url.toStdString());
}

bool direct_browser_start_available() { return false; }

void start_browser_detached(const QString &, const QString &) {
    throw std::runtime_error("starting a browser directly is only done on Windows");
}
