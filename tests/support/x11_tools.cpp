#include "support/x11_tools.h"

#include <QProcess>
#include <QThread>

// A busy Xvfb now and then refuses a new connection at once; xdotool then gives
// up before sending anything, so trying again cannot press a key twice.
QString run_xdotool(const QStringList &arguments) {
    QString failure;
    for (int attempt = 0; attempt < 5; ++attempt) {
        QProcess process;
        process.start(QStringLiteral("xdotool"), arguments);
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
            return QStringLiteral("xdotool did not finish: ") + process.errorString();
        }
        if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return {};
        const QString error = QString::fromLocal8Bit(process.readAllStandardError());
        failure = QStringLiteral("xdotool %1 failed: %2").arg(arguments.join(u' '), error);
        if (!error.contains(QLatin1String("open display"), Qt::CaseInsensitive)) break;
        QThread::msleep(20);
    }
    return failure;
}

bool xdotool(const QStringList &arguments) { return run_xdotool(arguments).isEmpty(); }

bool click_at(const QPoint &p) {
    return xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()),
                    QStringLiteral("click"), QStringLiteral("1")});
}
