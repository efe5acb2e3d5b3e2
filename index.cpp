#include "app/main.h"
#include "app/platform/display_check.h"
#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>

#include <cstdio>

int main(int argc, char **argv) {
    if (const QString message = missing_display_message(); !message.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return 1;
    }

    // Qt 6 always scales for high DPI; the request is kept for older toolkits.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QT_WARNING_POP
    QCoreApplication::setApplicationName(APP_NAME);
    QCoreApplication::setOrganizationName(ORGANIZATION_NAME);
    QCoreApplication::setOrganizationDomain(ORGANIZATION_DOMAIN);
    QCoreApplication::setApplicationVersion(APP_VERSION);

    QApplication app(argc, argv);
    QGuiApplication::setApplicationDisplayName(APP_NAME);

    QString candidate = QDir(ASSETS_DIR()).filePath(QStringLiteral("logo.ico"));
    if (!QFileInfo::exists(candidate)) candidate = QFileInfo::exists(ICON_PATH()) ? ICON_PATH() : QString();
    if (!candidate.isEmpty()) {
        const QIcon icon(candidate);
        if (icon.isNull()) {
            print_line(QStringLiteral("DEBUG: Failed to set app icon: cannot load %1").arg(candidate));
        } else {
            QApplication::setWindowIcon(icon);
        }
    }

    // The window shows itself once its deferred start-up has run.
    DictationWindow window;
    return app.exec();
}
