#include "app/platform/wayland/desktop_portal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QObject>
#include <QRandomGenerator>
#include <QTimer>

namespace {

// How long a property read may take: a portal that is not running is started
// by the bus on the first call.
constexpr int PROPERTY_WAIT_MS = 5000;

// Receives one Response and ends the wait.
class ResponseCatcher : public QObject {
    Q_OBJECT
public:
    PortalResponse response;
    bool arrived = false;
    QEventLoop loop;

public slots:
    void on_response(uint code, const QVariantMap &results) {
        response.code = code;
        response.results = results;
        arrived = true;
        loop.quit();
    }
};

// The path of the Request object a call with `token` creates: the caller's
// unique bus name without its colon, dots made underscores.
QString request_path(const QString &token) {
    QString sender = QDBusConnection::sessionBus().baseService();
    sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    return PORTAL_PATH + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

}  // namespace

QString portal_token() {
    return QStringLiteral("sonavel_%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

QVariant portal_property(const QString &interface, const QString &name) {
    QDBusMessage get = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << interface << name;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, PROPERTY_WAIT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

std::optional<uint> portal_version(const QString &interface) {
    if (!QDBusConnection::sessionBus().isConnected()) return std::nullopt;
    const QVariant version = portal_property(interface, QStringLiteral("version"));
    if (!version.isValid()) return std::nullopt;
    return version.toUInt();
}

PortalResponse call_portal(const QString &interface, const QString &method, QVariantList arguments, int timeout_ms) {
    PortalResponse failed;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        failed.error = QStringLiteral("no session bus");
        return failed;
    }
    const QString token = portal_token();
    QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments << options;

    // Listening before the call, so an answer that comes at once is not missed.
    ResponseCatcher catcher;
    const QString expected = request_path(token);
    const auto listen = [&](const QString &path) {
        return bus.connect(PORTAL_SERVICE, path, QStringLiteral("org.freedesktop.portal.Request"),
                           QStringLiteral("Response"), &catcher, SLOT(on_response(uint, QVariantMap)));
    };
    listen(expected);
    QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, interface, method);
    call.setArguments(arguments);
    const QDBusReply<QDBusObjectPath> handle = bus.call(call, QDBus::Block, PROPERTY_WAIT_MS);
    if (!handle.isValid()) {
        bus.disconnect(PORTAL_SERVICE, expected, QStringLiteral("org.freedesktop.portal.Request"),
                       QStringLiteral("Response"), &catcher, SLOT(on_response(uint, QVariantMap)));
        failed.error = handle.error().message();
        return failed;
    }
    // Older portals chose the path themselves.
    if (handle.value().path() != expected) listen(handle.value().path());
    if (!catcher.arrived) {
        QTimer::singleShot(timeout_ms, &catcher.loop, &QEventLoop::quit);
        catcher.loop.exec();
    }
    bus.disconnect(PORTAL_SERVICE, expected, QStringLiteral("org.freedesktop.portal.Request"),
                   QStringLiteral("Response"), &catcher, SLOT(on_response(uint, QVariantMap)));
    if (handle.value().path() != expected) {
        bus.disconnect(PORTAL_SERVICE, handle.value().path(), QStringLiteral("org.freedesktop.portal.Request"),
                       QStringLiteral("Response"), &catcher, SLOT(on_response(uint, QVariantMap)));
    }
    if (!catcher.arrived) {
        // Nobody answered: the request is withdrawn, so a late answer counts for nothing.
        bus.call(QDBusMessage::createMethodCall(PORTAL_SERVICE, handle.value().path(),
                                                QStringLiteral("org.freedesktop.portal.Request"),
                                                QStringLiteral("Close")),
                 QDBus::NoBlock);
        failed.error = QStringLiteral("no answer within %1 s").arg(timeout_ms / 1000);
        return failed;
    }
    return catcher.response;
}

#include "desktop_portal.moc"
