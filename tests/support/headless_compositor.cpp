#include "support/headless_compositor.h"

#include <QFile>

#include "test_paths.h"

HeadlessCompositor::~HeadlessCompositor() { stop(); }

void HeadlessCompositor::stop() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.terminate();
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished();
    }
}

QProcessEnvironment HeadlessCompositor::session_environment(QProcessEnvironment base) const {
    base.insert(QStringLiteral("WAYLAND_DISPLAY"), _wayland_display);
    base.insert(QStringLiteral("DISPLAY"), _x_display);
    base.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    base.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return base;
}

bool HeadlessCompositor::input(const QStringList &arguments) const {
    QProcess process;
    process.setProcessEnvironment(session_environment());
    process.start(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/wayland_input"), arguments);
    const bool ended = process.waitForStarted(5000) && process.waitForFinished(10000);
    if (!ended) process.kill();
    const bool took = ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // Why not, for the failure message that follows.
    if (!took) qWarning("wayland_input %s: %s", qPrintable(arguments.join(QLatin1Char(' '))), process.readAllStandardError().constData());
    return took;
}

QString HeadlessCompositor::log() const {
    QFile file(_log_path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll().right(3000));
}
