#include "app/platform/browser_launcher.h"

#include <QUrl>

bool is_launchable_address(const QString &url) {
    const QUrl parsed(url, QUrl::TolerantMode);
    // A one-letter scheme is a Windows drive ("C:\\..."), i.e. a local path.
    return parsed.isValid() && parsed.scheme().size() >= 2;
}
