#include "app/platform/wayland/desktop_portal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

namespace {

// How long a property read or a call's first reply may take: a portal that
// is not running is started by the bus on the first call.
constexpr int PROPERTY_WAIT_MS = 5000;

const QString REQUEST_INTERFACE = QStringLiteral("org.freedesktop.portal.Request");

// The path of the Request object a call with `token` creates: the caller's
// unique bus name without its colon, dots made underscores.
QString request_path(const QString &token) {
    QString sender = QDBusConnection::sessionBus().baseService();
    sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    return PORTAL_PATH + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

// One call of a portal method and the Response it is answered with later,
// followed without waiting: `done` runs once, and the request deletes itself.
class PortalRequest : public QObject {
    Q_OBJECT
public:
    PortalRequest(const QString &interface, const QString &method, QVariantList arguments, int timeout_ms,
                  QObject *context, std::function<void(const PortalResponse &)> done)
        : _context(context), _done(std::move(done)), _timeout_ms(timeout_ms) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            _finish_later(QStringLiteral("no session bus"));
            return;
        }
        const QString token = portal_token();
        QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
        options.insert(QStringLiteral("handle_token"), token);
        arguments << options;
        // Listening before the call, so an answer that comes at once is not missed.
        _listen(request_path(token));
        QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, interface, method);
        call.setArguments(arguments);
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, PROPERTY_WAIT_MS), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, &PortalRequest::_on_handle);
    }

    ~PortalRequest() override {
        for (const QString &path : std::as_const(_paths)) {
            QDBusConnection::sessionBus().disconnect(PORTAL_SERVICE, path, REQUEST_INTERFACE, QStringLiteral("Response"),
                                                     this, SLOT(on_response(uint, QVariantMap)));
        }
    }

    // Public: QtDBus delivers signals to public slots only.
public slots:
    void on_response(uint code, const QVariantMap &results) {
        PortalResponse response;
        response.code = code;
        response.results = results;
        _finish(response);
    }

private:
    void _listen(const QString &path) {
        if (_paths.contains(path)) return;
        _paths << path;
        QDBusConnection::sessionBus().connect(PORTAL_SERVICE, path, REQUEST_INTERFACE, QStringLiteral("Response"), this,
                                              SLOT(on_response(uint, QVariantMap)));
    }

    void _on_handle(QDBusPendingCallWatcher *watcher) {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> handle = *watcher;
        if (handle.isError()) {
            _finish_with_error(handle.error().message());
            return;
        }
        _handle = handle.value().path();
        // Older portals chose the path themselves.
        _listen(_handle);
        // Nobody answered: the request is withdrawn, so a late answer counts for nothing.
        QTimer::singleShot(_timeout_ms, this, [this] {
            QDBusConnection::sessionBus().call(
                QDBusMessage::createMethodCall(PORTAL_SERVICE, _handle, REQUEST_INTERFACE, QStringLiteral("Close")),
                QDBus::NoBlock);
            _finish_with_error(QStringLiteral("no answer within %1 s").arg(_timeout_ms / 1000));
        });
    }

    void _finish_with_error(const QString &error) {
        PortalResponse failed;
        failed.error = error;
        _finish(failed);
    }

    // Told after the caller has returned, as every other answer is.
    void _finish_later(const QString &error) {
        QTimer::singleShot(0, this, [this, error] { _finish_with_error(error); });
    }

    void _finish(const PortalResponse &response) {
        if (_finished) return;
        _finished = true;
        deleteLater();
        if (_context && _done) _done(response);
    }

    QPointer<QObject> _context;
    std::function<void(const PortalResponse &)> _done;
    int _timeout_ms;
    QStringList _paths;
    QString _handle;
    bool _finished = false;
};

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

void call_portal_later(const QString &interface, const QString &method, QVariantList arguments, int timeout_ms,
                       QObject *context, std::function<void(const PortalResponse &)> done) {
    new PortalRequest(interface, method, std::move(arguments), timeout_ms, context, std::move(done));
}

PortalResponse call_portal(const QString &interface, const QString &method, QVariantList arguments, int timeout_ms) {
    QObject context;
    QEventLoop loop;
    std::optional<PortalResponse> answer;
    call_portal_later(interface, method, std::move(arguments), timeout_ms, &context, [&](const PortalResponse &response) {
        answer = response;
        loop.quit();
    });
    if (!answer) loop.exec();
    return *answer;
}

#include "desktop_portal.moc"
