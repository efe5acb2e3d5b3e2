#include "support/fake_portal_process.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>

#include "test_paths.h"

namespace {

QDBusMessage control_call(const QString &method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                          QStringLiteral("/org/sonavel/FakePortal"),
                                          QStringLiteral("org.sonavel.FakePortal"), method);
}

}  // namespace

bool FakePortalProcess::start(const QStringList &arguments) {
    if (_process) _process->terminate();
    clear_record();
    _process = std::make_unique<ProgramProcess>(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/fake_portal"),
                                                QStringList{QStringLiteral("--record"), _record_path} + arguments,
                                                QProcessEnvironment::systemEnvironment());
    return _process->start() && _process->wait_for_output(QStringLiteral("FAKE_PORTAL_READY"), 10000);
}

void FakePortalProcess::clear_record() const { QFile::remove(_record_path); }

QList<QJsonObject> FakePortalProcess::calls(const QString &interface) const {
    QList<QJsonObject> found;
    QFile file(_record_path);
    if (!file.open(QIODevice::ReadOnly)) return found;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QJsonObject call = QJsonDocument::fromJson(line).object();
        if (call.value("interface").toString() == interface) found << call;
    }
    return found;
}

QStringList FakePortalProcess::methods(const QString &interface) const {
    QStringList names;
    for (const QJsonObject &call : calls(interface)) names << call.value("method").toString();
    return names;
}

bool FakePortalProcess::press(const QString &trigger, bool down) {
    QDBusMessage call = control_call(down ? QStringLiteral("Press") : QStringLiteral("Release"));
    call << trigger;
    return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
}

bool FakePortalProcess::end_sessions() {
    return QDBusConnection::sessionBus().call(control_call(QStringLiteral("CloseSessions"))).type() ==
           QDBusMessage::ReplyMessage;
}
