#include "app/platform/wayland/portal_global_shortcuts.h"

#include "app/platform/wayland/desktop_portal.h"
#include "app/utils/diagnostics.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QObject>

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace {

const QString INTERFACE = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
// Binding may show the desktop's own dialog, which waits for a person.
constexpr int BIND_WAIT_MS = 120000;
constexpr int CALL_WAIT_MS = 10000;

// One entry of the portal's a(sa{sv}) lists of shortcuts.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

}  // namespace

Q_DECLARE_METATYPE(PortalShortcut)
Q_DECLARE_METATYPE(QList<PortalShortcut>)

namespace {

QDBusArgument &operator<<(QDBusArgument &argument, const PortalShortcut &shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalShortcut &shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

// The shortcuts list of a portal's answer, or no value when it carries none.
std::optional<QList<PortalShortcut>> listed_shortcuts(const PortalResponse &answer) {
    const auto found = answer.results.constFind(QStringLiteral("shortcuts"));
    if (found == answer.results.constEnd()) return std::nullopt;
    QList<PortalShortcut> list;
    if (found->userType() == qMetaTypeId<QDBusArgument>()) {
        const QDBusArgument argument = qvariant_cast<QDBusArgument>(*found);
        if (argument.currentSignature() == QLatin1String("a(sa{sv})")) argument >> list;
    }
    return list;
}

std::optional<PortalShortcut> bound_shortcut(const QList<PortalShortcut> &given, const QString &id) {
    const auto ours = std::find_if(given.cbegin(), given.cend(), [&](const PortalShortcut &s) { return s.id == id; });
    if (ours == given.cend()) return std::nullopt;
    return *ours;
}

void close_session(const QString &session) {
    QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(PORTAL_SERVICE, session,
                                                                      QStringLiteral("org.freedesktop.portal.Session"),
                                                                      QStringLiteral("Close")),
                                       QDBus::NoBlock);
}

// Each registration is a session of its own, made and bound without waiting:
// the desktop may show a dialog for the binding and wait for a person, and
// nothing else of the program waits with it.
class PortalShortcutsHook final : public QObject, public GlobalHotkeyHook {
    Q_OBJECT
public:
    PortalShortcutsHook() {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        QDBusConnection bus = QDBusConnection::sessionBus();
        // QtDBus (6.4) matches a slot's object-path argument only once the
        // type is known to Qt's meta-type system; it refuses the slot before.
        qRegisterMetaType<QDBusObjectPath>();
        // Only the portal's own signals count: the match names its service.
        const bool listening =
            bus.connect(PORTAL_SERVICE, PORTAL_PATH, INTERFACE, QStringLiteral("Activated"), this,
                        SLOT(on_activated(QDBusObjectPath, QString, qulonglong, QVariantMap))) &&
            bus.connect(PORTAL_SERVICE, PORTAL_PATH, INTERFACE, QStringLiteral("Deactivated"), this,
                        SLOT(on_deactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
        if (!listening) print_line(QStringLiteral("DEBUG: GlobalShortcuts portal: cannot listen for its signals"));
    }

    ~PortalShortcutsHook() override {
        for (const auto &[handle, registration] : _registrations) _end_session(registration.session);
    }

    HotkeyHandle add_hotkey(const QString &sequence, std::function<void()> on_press,
                            std::function<void()> on_release) override {
        const HotkeyStep step = single_hotkey_step(sequence, QStringLiteral("the GlobalShortcuts portal"));
        const HotkeyHandle handle = ++_last_handle;
        Registration &registration = _registrations[handle];
        registration.id = QStringLiteral("sonavel-%1").arg(handle);
        registration.sequence = sequence;
        registration.trigger = portal_trigger(step);
        registration.on_press = std::move(on_press);
        registration.on_release = std::move(on_release);
        // KDE (5.27) takes the shortcuts only here, with the session; newer
        // portals take them later through BindShortcuts and ignore them here.
        call_portal_later(INTERFACE, QStringLiteral("CreateSession"),
                          {QVariantMap{{QStringLiteral("session_handle_token"), portal_token()},
                                       {QStringLiteral("shortcuts"), QVariant::fromValue(_wanted(registration))}}},
                          CALL_WAIT_MS, this, [this, handle](const PortalResponse &created) { _on_session(handle, created); });
        return handle;
    }

    void remove_hotkey(HotkeyHandle handle) override {
        const auto found = _registrations.find(handle);
        if (found == _registrations.end()) return;
        _end_session(found->second.session);
        _registrations.erase(found);
    }

    void set_loss_listener(LossListener listener) override { _on_loss = std::move(listener); }

    // Public: QtDBus delivers signals to public slots only.
public slots:
    // KDE (5.27) repeats Activated while the keys stay down, as its key
    // repeat fires, with no Deactivated between: only the first is a press,
    // or holding to talk would start and stop the take over and over.
    void on_activated(const QDBusObjectPath &session, const QString &id, qulonglong, const QVariantMap &) {
        Registration *registration = find(session.path(), id);
        if (registration && !std::exchange(registration->held, true)) run_hotkey_callback(registration->on_press);
    }
    void on_deactivated(const QDBusObjectPath &session, const QString &id, qulonglong, const QVariantMap &) {
        Registration *registration = find(session.path(), id);
        if (registration && std::exchange(registration->held, false)) run_hotkey_callback(registration->on_release);
    }
    // The desktop ended a session (the user revoked the shortcuts in its
    // settings): its shortcuts are gone, and a key held down now will never
    // be told released, so the release is played for it.
    void on_session_closed(const QDBusMessage &message) {
        for (auto it = _registrations.begin(); it != _registrations.end();) {
            if (it->second.session != message.path()) {
                ++it;
                continue;
            }
            const HotkeyHandle handle = it->first;
            const Registration registration = std::move(it->second);
            it = _registrations.erase(it);
            _unwatch(registration.session);
            print_line(QStringLiteral("DEBUG: GlobalShortcuts portal: the desktop ended the session of %1")
                           .arg(registration.sequence));
            if (registration.held) run_hotkey_callback(registration.on_release);
            _tell_loss(handle, QStringLiteral("the desktop ended the shortcut '%1'").arg(registration.sequence), true);
        }
    }

private:
    struct Registration {
        QString session;  // empty until the desktop gave one
        QString id;
        QString sequence;
        QString trigger;
        std::function<void()> on_press;
        std::function<void()> on_release;
        bool held = false;
    };

    static QString describe(const PortalResponse &response) {
        return response.error.isEmpty() ? QStringLiteral("answer %1").arg(response.code) : response.error;
    }

    static QList<PortalShortcut> _wanted(const Registration &registration) {
        return {{registration.id,
                 {{QStringLiteral("description"), QStringLiteral("Sonavel: %1").arg(registration.sequence)},
                  {QStringLiteral("preferred_trigger"), registration.trigger}}}};
    }

    Registration *_current(HotkeyHandle handle, const QString &session) {
        const auto found = _registrations.find(handle);
        return found == _registrations.end() || found->second.session != session ? nullptr : &found->second;
    }

    void _on_session(HotkeyHandle handle, const PortalResponse &created) {
        const QString session = created.results.value(QStringLiteral("session_handle")).toString();
        const auto found = _registrations.find(handle);
        if (found == _registrations.end()) {
            // Removed while the desktop was making it.
            if (created.granted() && !session.isEmpty()) close_session(session);
            return;
        }
        if (!created.granted() || session.isEmpty()) {
            _fail(handle, QStringLiteral("the desktop gave no shortcut session (%1)").arg(describe(created)));
            return;
        }
        Registration &registration = found->second;
        registration.session = session;
        QDBusConnection::sessionBus().connect(PORTAL_SERVICE, session, QStringLiteral("org.freedesktop.portal.Session"),
                                              QStringLiteral("Closed"), this, SLOT(on_session_closed(QDBusMessage)));
        // A session that comes back with a list of shortcuts took them with
        // it (KDE 5.27), and that answer is final: its BindShortcuts only opens
        // System Settings, which nobody asked for.
        if (const auto given = listed_shortcuts(created)) {
            _settle(handle, *given, QStringLiteral("not among the shortcuts of its session"));
            return;
        }
        // Newer portals: the desktop may still know them from an earlier run,
        // and then binding again would only show its dialog once more.
        call_portal_later(INTERFACE, QStringLiteral("ListShortcuts"),
                          {QVariant::fromValue(QDBusObjectPath(session)), QVariantMap()}, CALL_WAIT_MS, this,
                          [this, handle, session](const PortalResponse &listed) { _on_listed(handle, session, listed); });
    }

    void _on_listed(HotkeyHandle handle, const QString &session, const PortalResponse &listed) {
        Registration *registration = _current(handle, session);
        if (!registration) return;
        if (!listed.granted()) {
            _fail(handle, QStringLiteral("the desktop did not list the shortcuts of '%1' (%2)")
                              .arg(registration->sequence, describe(listed)));
            return;
        }
        const auto given = listed_shortcuts(listed);
        if (given && bound_shortcut(*given, registration->id)) {
            _settle(handle, *given, QString());
            return;
        }
        call_portal_later(INTERFACE, QStringLiteral("BindShortcuts"),
                          {QVariant::fromValue(QDBusObjectPath(session)), QVariant::fromValue(_wanted(*registration)),
                           QString(), QVariantMap()},
                          BIND_WAIT_MS, this, [this, handle, session](const PortalResponse &bound) {
                              if (!_current(handle, session)) return;
                              if (!bound.granted()) {
                                  _fail(handle, QStringLiteral("the desktop did not bind '%1' (%2)")
                                                    .arg(_registrations.at(handle).sequence, describe(bound)));
                                  return;
                              }
                              _settle(handle, listed_shortcuts(bound).value_or(QList<PortalShortcut>()),
                                      QStringLiteral("not among the bound shortcuts"));
                          });
    }

    // The desktop's final word on a registration: bound when its shortcut is
    // in `given`, else refused for `why`.
    void _settle(HotkeyHandle handle, const QList<PortalShortcut> &given, const QString &why) {
        const Registration &registration = _registrations.at(handle);
        const auto ours = bound_shortcut(given, registration.id);
        if (!ours) {
            _fail(handle, QStringLiteral("the desktop did not bind '%1' (%2)").arg(registration.sequence, why));
            return;
        }
        const QString trigger = ours->properties.value(QStringLiteral("trigger_description")).toString();
        print_line(QStringLiteral("DEBUG: GlobalShortcuts portal bound %1%2")
                       .arg(registration.sequence, trigger.isEmpty() ? QString() : QStringLiteral(" as ") + trigger));
    }

    void _fail(HotkeyHandle handle, const QString &reason) {
        const auto found = _registrations.find(handle);
        _end_session(found->second.session);
        _registrations.erase(found);
        print_line(QStringLiteral("DEBUG: GlobalShortcuts portal: %1").arg(reason));
        _tell_loss(handle, reason, false);
    }

    void _tell_loss(HotkeyHandle handle, const QString &reason, bool ended) {
        if (_on_loss) _on_loss(handle, reason, ended);
    }

    void _unwatch(const QString &session) {
        QDBusConnection::sessionBus().disconnect(PORTAL_SERVICE, session, QStringLiteral("org.freedesktop.portal.Session"),
                                                 QStringLiteral("Closed"), this, SLOT(on_session_closed(QDBusMessage)));
    }

    // Our own ending of a session is no loss to report.
    void _end_session(const QString &session) {
        if (session.isEmpty()) return;
        _unwatch(session);
        close_session(session);
    }

    Registration *find(const QString &session, const QString &id) {
        for (auto &[handle, registration] : _registrations) {
            if (registration.session == session && registration.id == id) return &registration;
        }
        return nullptr;
    }

    std::map<HotkeyHandle, Registration> _registrations;
    HotkeyHandle _last_handle = 0;
    LossListener _on_loss;
};

}  // namespace

bool global_shortcuts_portal_available() { return portal_version(INTERFACE).has_value(); }

QString portal_trigger(const HotkeyStep &step) {
    QStringList parts;
    if (step.modifiers & HOTKEY_CTRL) parts << QStringLiteral("CTRL");
    if (step.modifiers & HOTKEY_ALT) parts << QStringLiteral("ALT");
    if (step.modifiers & HOTKEY_SHIFT) parts << QStringLiteral("SHIFT");
    if (step.modifiers & HOTKEY_META) parts << QStringLiteral("LOGO");
    char name[64] = "";
    xkb_keysym_get_name(step.keysym, name, sizeof name);
    parts << QString::fromLatin1(name);
    return parts.join(QLatin1Char('+'));
}

std::unique_ptr<GlobalHotkeyHook> portal_global_shortcuts_hook() { return std::make_unique<PortalShortcutsHook>(); }

#include "portal_global_shortcuts.moc"
