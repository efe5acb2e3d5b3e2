// fake_portal: the desktop's portals, as far as the program uses them, on the
// tests' private session bus. A real portal asks a person for consent in a
// dialog of the desktop's; this one answers as told. It speaks the documented
// interfaces (org.freedesktop.portal.RemoteDesktop versions 1 and 2,
// org.freedesktop.portal.GlobalShortcuts version 1, their Request and Session
// objects) and records every call.
//
//   fake_portal --record FILE [--remote-desktop VERSION] [--refuse] [--fail-start-once ANSWER|error]
//               [--global-shortcuts] [--fail-shortcut-session ANSWER] [--never-bind]
//               [--kde-5-27] [--remember-shortcuts]
//
// Owns org.freedesktop.portal.Desktop; prints "FAKE_PORTAL_READY" once it does.
// --remote-desktop 0 (the default) leaves RemoteDesktop out; --refuse answers
// Start with "cancelled", as a person who says no; --fail-start-once answers
// the first Start with another code (2: the portal failed) or, given "error",
// with a D-Bus error, and grants the ones after it. --fail-shortcut-session
// answers GlobalShortcuts' CreateSession with that code; --never-bind leaves
// BindShortcuts unanswered, as a dialog nobody attends. By default GlobalShortcuts
// is a newer portal's: CreateSession ignores a "shortcuts" option and answers
// only the session, ListShortcuts lists what the session has, BindShortcuts
// binds. --kde-5-27 makes it KDE Plasma 5.27's: the shortcuts (those with a
// description) are bound from CreateSession's "shortcuts" option alone and
// come back in its answer with a trigger_description ("Ctrl+Alt+D"), and
// BindShortcuts binds nothing (KDE opens System Settings then) and answers the
// session's list. --remember-shortcuts has the portal keep what it bound by id,
// as a desktop does from one run to the next: a new session lists them at
// once. Each call is appended to
// FILE as one JSON object per line: {"interface", "method", "args"} with the
// arguments as JSON (object paths as strings, shortcut lists as lists).
//
// Its own interface, org.sonavel.FakePortal at /org/sonavel/FakePortal, plays
// the person at the keyboard: Press(s trigger) and Release(s trigger) emit
// GlobalShortcuts' Activated and Deactivated for the shortcut bound with that
// preferred trigger ("CTRL+ALT+d"); CloseSessions() ends every session as a
// desktop does when the user revokes it.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <utility>

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString REMOTE_DESKTOP = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString GLOBAL_SHORTCUTS = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString REQUEST = QStringLiteral("org.freedesktop.portal.Request");
const QString SESSION = QStringLiteral("org.freedesktop.portal.Session");
const QString PROPERTIES = QStringLiteral("org.freedesktop.DBus.Properties");

struct Shortcut {
    QString id;
    QVariantMap properties;
};

}  // namespace

Q_DECLARE_METATYPE(Shortcut)
Q_DECLARE_METATYPE(QList<Shortcut>)

namespace {

QDBusArgument &operator<<(QDBusArgument &argument, const Shortcut &shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Shortcut &shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

QJsonValue to_json(const QVariant &value);

QJsonObject map_to_json(const QVariantMap &map) {
    QJsonObject object;
    for (auto it = map.cbegin(); it != map.cend(); ++it) object.insert(it.key(), to_json(it.value()));
    return object;
}

QJsonValue to_json(const QVariant &value) {
    if (value.canConvert<QDBusObjectPath>() && value.userType() == qMetaTypeId<QDBusObjectPath>()) {
        return value.value<QDBusObjectPath>().path();
    }
    if (value.userType() == qMetaTypeId<QDBusVariant>()) return to_json(value.value<QDBusVariant>().variant());
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        if (argument.currentSignature() == QLatin1String("a(sa{sv})")) {
            QList<Shortcut> shortcuts;
            argument >> shortcuts;
            QJsonArray list;
            for (const Shortcut &s : shortcuts) list.append(QJsonObject{{"id", s.id}, {"properties", map_to_json(s.properties)}});
            return list;
        }
        if (argument.currentSignature() == QLatin1String("a{sv}")) {
            QVariantMap map;
            argument >> map;
            return map_to_json(map);
        }
        return QStringLiteral("(%1)").arg(argument.currentSignature());
    }
    if (value.userType() == QMetaType::QVariantMap) return map_to_json(value.toMap());
    return QJsonValue::fromVariant(value);
}

QVariantMap options_of(const QVariant &value) {
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        QVariantMap map;
        value.value<QDBusArgument>() >> map;
        return map;
    }
    return value.toMap();
}

class FakePortal : public QDBusVirtualObject {
public:
    QString record_path;
    uint remote_desktop_version = 0;
    bool refuse = false;
    QString fail_start_once;
    bool global_shortcuts = false;
    std::optional<uint> shortcut_session_answer;
    bool never_bind = false;
    bool kde_5_27 = false;
    bool remember = false;

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        const QString interface = message.interface();
        const QString member = message.member();
        const QVariantList args = message.arguments();
        _record(interface, member, args, message.path());
        if (interface == PROPERTIES && member == QLatin1String("Get") && args.size() == 2) {
            const QVariant value = _property(args.at(0).toString(), args.at(1).toString());
            if (!value.isValid()) return _error(message, connection, QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"));
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        if (message.path().startsWith(PATH + QStringLiteral("/session/")) && interface == SESSION &&
            member == QLatin1String("Close")) {
            _sessions.removeAll(message.path());
            _unbind(message.path());
            connection.send(message.createReply());
            return true;
        }
        if (message.path() != PATH) return false;
        if (interface == REMOTE_DESKTOP && remote_desktop_version > 0) return _remote_desktop(message, connection);
        if (interface == GLOBAL_SHORTCUTS && global_shortcuts) return _global_shortcuts(message, connection);
        return _error(message, connection, QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"));
    }

    // The person at the keyboard.
    void key(const QString &trigger, bool pressed) {
        for (auto it = _bound.cbegin(); it != _bound.cend(); ++it) {
            if (it.value().properties.value(QStringLiteral("preferred_trigger")).toString() != trigger) continue;
            QDBusMessage signal = QDBusMessage::createSignal(PATH, GLOBAL_SHORTCUTS,
                                                             pressed ? QStringLiteral("Activated") : QStringLiteral("Deactivated"));
            signal << QVariant::fromValue(QDBusObjectPath(it.key().first)) << it.value().id
                   << qulonglong(QDateTime::currentMSecsSinceEpoch()) << QVariantMap();
            QDBusConnection::sessionBus().send(signal);
        }
    }

    void close_sessions() {
        for (const QString &session : std::exchange(_sessions, {})) {
            _unbind(session);
            QDBusConnection::sessionBus().send(
                QDBusMessage::createSignal(session, SESSION, QStringLiteral("Closed")) << QVariantMap());
        }
    }

private:
    QVariant _property(const QString &interface, const QString &name) const {
        if (interface == REMOTE_DESKTOP && remote_desktop_version > 0) {
            if (name == QLatin1String("version")) return remote_desktop_version;
            if (name == QLatin1String("AvailableDeviceTypes")) return uint(1 | 2);  // keyboard, pointer
        }
        if (interface == GLOBAL_SHORTCUTS && global_shortcuts && name == QLatin1String("version")) return uint(1);
        return {};
    }

    bool _remote_desktop(const QDBusMessage &message, const QDBusConnection &connection) {
        const QString member = message.member();
        const QVariantList args = message.arguments();
        if (member == QLatin1String("CreateSession")) return _create_session(message, connection, options_of(args.value(0)));
        if (member == QLatin1String("SelectDevices")) {
            const QVariantMap options = options_of(args.value(1));
            _answer(message, connection, options, 0, {});
            return true;
        }
        if (member == QLatin1String("Start")) {
            if (const QString failure = std::exchange(fail_start_once, QString()); !failure.isEmpty()) {
                if (failure == QLatin1String("error")) {
                    return _error(message, connection, QStringLiteral("org.freedesktop.portal.Error.Failed"));
                }
                _answer(message, connection, options_of(args.value(2)), failure.toUInt(), {});
                return true;
            }
            QVariantMap results;
            if (!refuse) {
                results.insert(QStringLiteral("devices"), uint(1));
                if (remote_desktop_version >= 2) {
                    results.insert(QStringLiteral("restore_token"), QStringLiteral("restore-token-%1").arg(++_tokens));
                }
            }
            _answer(message, connection, options_of(args.value(2)), refuse ? 1 : 0, results);
            return true;
        }
        if (member == QLatin1String("NotifyKeyboardKeycode") || member == QLatin1String("NotifyKeyboardKeysym")) {
            const QString session = args.value(0).value<QDBusObjectPath>().path();
            if (!_sessions.contains(session)) {
                return _error(message, connection, QStringLiteral("org.freedesktop.portal.Error.NotAllowed"));
            }
            connection.send(message.createReply());
            return true;
        }
        return _error(message, connection, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
    }

    bool _global_shortcuts(const QDBusMessage &message, const QDBusConnection &connection) {
        const QString member = message.member();
        const QVariantList args = message.arguments();
        if (member == QLatin1String("CreateSession")) {
            const QVariantMap options = options_of(args.value(0));
            if (shortcut_session_answer) {
                _answer(message, connection, options, *shortcut_session_answer, {});
                return true;
            }
            if (!kde_5_27) return _create_session(message, connection, options);
            const QString session = _new_session(message, options);
            QList<Shortcut> wanted;
            if (options.value(QStringLiteral("shortcuts")).userType() == qMetaTypeId<QDBusArgument>()) {
                options.value(QStringLiteral("shortcuts")).value<QDBusArgument>() >> wanted;
            }
            for (const Shortcut &shortcut : std::as_const(wanted)) {
                if (!shortcut.id.isEmpty() && !shortcut.properties.value(QStringLiteral("description")).toString().isEmpty()) {
                    _bind(session, shortcut);
                }
            }
            _answer(message, connection, options, 0,
                    {{QStringLiteral("session_handle"), session},
                     {QStringLiteral("shortcuts"), QVariant::fromValue(_shortcuts_of(session))}});
            return true;
        }
        if (member == QLatin1String("ListShortcuts")) {
            const QString session = args.value(0).value<QDBusObjectPath>().path();
            if (!_sessions.contains(session)) {
                _answer(message, connection, options_of(args.value(1)), 2, {});
                return true;
            }
            _answer(message, connection, options_of(args.value(1)), 0,
                    {{QStringLiteral("shortcuts"), QVariant::fromValue(_shortcuts_of(session))}});
            return true;
        }
        if (member == QLatin1String("BindShortcuts") && kde_5_27) {
            const QString session = args.value(0).value<QDBusObjectPath>().path();
            _answer(message, connection, options_of(args.value(3)), 0,
                    {{QStringLiteral("shortcuts"), QVariant::fromValue(_shortcuts_of(session))}});
            return true;
        }
        if (member == QLatin1String("BindShortcuts") && never_bind) {
            const QString request = PATH + QStringLiteral("/request/") + _sender(message) + QLatin1Char('/') +
                                    options_of(args.value(3)).value(QStringLiteral("handle_token")).toString();
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            return true;
        }
        if (member == QLatin1String("BindShortcuts")) {
            const QString session = args.value(0).value<QDBusObjectPath>().path();
            QList<Shortcut> wanted;
            args.value(1).value<QDBusArgument>() >> wanted;
            for (const Shortcut &shortcut : std::as_const(wanted)) _bind(session, shortcut);
            _answer(message, connection, options_of(args.value(3)), 0,
                    {{QStringLiteral("shortcuts"), QVariant::fromValue(_shortcuts_of(session))}});
            return true;
        }
        return _error(message, connection, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
    }

    bool _create_session(const QDBusMessage &message, const QDBusConnection &connection, const QVariantMap &options) {
        _answer(message, connection, options, 0, {{QStringLiteral("session_handle"), _new_session(message, options)}});
        return true;
    }

    QString _new_session(const QDBusMessage &message, const QVariantMap &options) {
        const QString session = PATH + QStringLiteral("/session/") + _sender(message) + QLatin1Char('/') +
                                options.value(QStringLiteral("session_handle_token")).toString();
        _sessions << session;
        // What the desktop kept from earlier sessions is this one's too.
        for (const Shortcut &shortcut : std::as_const(_remembered)) _bound.insert({session, shortcut.id}, shortcut);
        return session;
    }

    // The trigger as KDE describes it to the user: "CTRL+ALT+d" is "Ctrl+Alt+D".
    static QString trigger_description(const QString &trigger) {
        QStringList parts = trigger.split(QLatin1Char('+'));
        for (QString &part : parts) {
            part = part == QLatin1String("LOGO") ? QStringLiteral("Meta") : part.left(1).toUpper() + part.mid(1).toLower();
        }
        return parts.join(QLatin1Char('+'));
    }

    void _bind(const QString &session, Shortcut shortcut) {
        shortcut.properties.insert(QStringLiteral("trigger_description"),
                                   trigger_description(shortcut.properties.value(QStringLiteral("preferred_trigger")).toString()));
        _bound.insert({session, shortcut.id}, shortcut);
        if (remember) _remembered.insert(shortcut.id, shortcut);
    }

    // A closed session's shortcuts are gone with it.
    void _unbind(const QString &session) {
        for (auto it = _bound.begin(); it != _bound.end();) it = it.key().first == session ? _bound.erase(it) : std::next(it);
    }

    QList<Shortcut> _shortcuts_of(const QString &session) const {
        QList<Shortcut> list;
        for (auto it = _bound.cbegin(); it != _bound.cend(); ++it) {
            if (it.key().first == session) list << it.value();
        }
        return list;
    }

    // Replies with the Request's path, then answers on it, as a portal does
    // once its dialog has closed.
    void _answer(const QDBusMessage &message, const QDBusConnection &connection, const QVariantMap &options, uint code,
                 const QVariantMap &results) {
        const QString request = PATH + QStringLiteral("/request/") + _sender(message) + QLatin1Char('/') +
                                options.value(QStringLiteral("handle_token")).toString();
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QTimer::singleShot(20, [request, code, results] {
            QDBusConnection::sessionBus().send(QDBusMessage::createSignal(request, REQUEST, QStringLiteral("Response"))
                                               << code << results);
        });
    }

    static bool _error(const QDBusMessage &message, const QDBusConnection &connection, const QString &name) {
        connection.send(message.createErrorReply(name, QStringLiteral("not offered by the fake portal")));
        return true;
    }

    static QString _sender(const QDBusMessage &message) {
        return message.service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    }

    void _record(const QString &interface, const QString &member, const QVariantList &args, const QString &path) {
        QJsonArray list;
        for (const QVariant &arg : args) list.append(to_json(arg));
        QFile file(record_path);
        if (file.open(QIODevice::Append)) {
            file.write(QJsonDocument(QJsonObject{{"interface", interface}, {"method", member}, {"path", path}, {"args", list}})
                           .toJson(QJsonDocument::Compact) +
                       '\n');
        }
    }

    QStringList _sessions;
    QMap<QPair<QString, QString>, Shortcut> _bound;
    QMap<QString, Shortcut> _remembered;
    int _tokens = 0;
};

// org.sonavel.FakePortal: what the test does as the person.
class Control : public QDBusVirtualObject {
public:
    explicit Control(FakePortal *portal) : _portal(portal) {}
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        const QString member = message.member();
        if (member == QLatin1String("Press") || member == QLatin1String("Release")) {
            _portal->key(message.arguments().value(0).toString(), member == QLatin1String("Press"));
        } else if (member == QLatin1String("CloseSessions")) {
            _portal->close_sessions();
        } else {
            return false;
        }
        connection.send(message.createReply());
        return true;
    }

private:
    FakePortal *_portal;
};

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
    FakePortal portal;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--record") && i + 1 < args.size()) portal.record_path = args[++i];
        else if (args[i] == QLatin1String("--remote-desktop") && i + 1 < args.size()) portal.remote_desktop_version = args[++i].toUInt();
        else if (args[i] == QLatin1String("--refuse")) portal.refuse = true;
        else if (args[i] == QLatin1String("--fail-start-once") && i + 1 < args.size()) portal.fail_start_once = args[++i];
        else if (args[i] == QLatin1String("--global-shortcuts")) portal.global_shortcuts = true;
        else if (args[i] == QLatin1String("--fail-shortcut-session") && i + 1 < args.size()) portal.shortcut_session_answer = args[++i].toUInt();
        else if (args[i] == QLatin1String("--never-bind")) portal.never_bind = true;
        else if (args[i] == QLatin1String("--kde-5-27")) portal.kde_5_27 = true;
        else if (args[i] == QLatin1String("--remember-shortcuts")) portal.remember = true;
        else {
            std::fprintf(stderr, "fake_portal: unknown argument %s\n", qPrintable(args[i]));
            return 2;
        }
    }
    if (portal.record_path.isEmpty()) return 2;
    QDBusConnection bus = QDBusConnection::sessionBus();
    Control control(&portal);
    if (!bus.registerVirtualObject(PATH, &portal, QDBusConnection::SubPath) ||
        !bus.registerVirtualObject(QStringLiteral("/org/sonavel/FakePortal"), &control) ||
        !bus.registerService(SERVICE)) {
        std::fprintf(stderr, "fake_portal: cannot take %s: %s\n", qPrintable(SERVICE), qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("FAKE_PORTAL_READY\n");
    std::fflush(stdout);
    return app.exec();
}
