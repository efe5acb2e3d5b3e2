#include "support/mutter_keyboard.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QVariantList>

namespace {

const QString SERVICE = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString PATH = QStringLiteral("/org/gnome/Mutter/RemoteDesktop");
const QString SESSION = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");

QDBusMessage call(const QString &path, const QString &interface, const QString &method, const QVariantList &arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(SERVICE, path, interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 10000);
}

}  // namespace

QString MutterKeyboard::start() {
    const QDBusMessage created = call(PATH, SERVICE, QStringLiteral("CreateSession"));
    if (created.type() != QDBusMessage::ReplyMessage || created.arguments().isEmpty()) {
        return QStringLiteral("no RemoteDesktop session of mutter's: ") + created.errorMessage();
    }
    _session = created.arguments().constFirst().value<QDBusObjectPath>().path();
    const QDBusMessage started = call(_session, SESSION, QStringLiteral("Start"));
    if (started.type() != QDBusMessage::ReplyMessage) {
        _session.clear();
        return QStringLiteral("mutter's RemoteDesktop session did not start: ") + started.errorMessage();
    }
    return {};
}

void MutterKeyboard::stop() {
    if (_session.isEmpty()) return;
    call(_session, SESSION, QStringLiteral("Stop"));
    _session.clear();
}

bool MutterKeyboard::_key(uint32_t keysym, bool down) const {
    return call(_session, SESSION, QStringLiteral("NotifyKeyboardKeysym"), {keysym, down}).type() ==
           QDBusMessage::ReplyMessage;
}

bool MutterKeyboard::press(const std::vector<uint32_t> &keysyms) const {
    if (_session.isEmpty()) return false;
    for (const uint32_t keysym : keysyms) {
        if (!_key(keysym, true)) return false;
    }
    for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) {
        if (!_key(*it, false)) return false;
    }
    return true;
}
