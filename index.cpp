#include "app/core/transcriber.h"
#include "app/main.h"
#include "app/platform/display_check.h"
#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QIcon>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (const QString message = missing_display_message(argc, argv); !message.isEmpty()) {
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

    const QString candidate = _application_icon_candidate(ASSETS_DIR());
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
    const int code = app.exec();

    // A transcription abandoned at closing may still be waiting on the network
    // on a thread of its own. Give it a moment; if it is still busy, end the
    // process here rather than tear the toolkit down underneath it.
    QDeadlineTimer grace(1000);
    while ((TranscriberThread::pending_calls() > 0 || TranscriberThread::active_runs() > 0) && !grace.hasExpired()) {
        QThread::msleep(20);
    }
    if (TranscriberThread::pending_calls() > 0 || TranscriberThread::active_runs() > 0) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
