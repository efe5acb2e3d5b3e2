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

#include <map>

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

void close_session(const QString &session) {
    QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(PORTAL_SERVICE, session,
                                                                      QStringLiteral("org.freedesktop.portal.Session"),
                                                                      QStringLiteral("Close")),
                                       QDBus::NoBlock);
}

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
        for (const auto &[handle, registration] : _registrations) close_session(registration.session);
    }

    HotkeyHandle add_hotkey(const QString &sequence, std::function<void()> on_press,
                            std::function<void()> on_release) override {
        const HotkeyStep step = single_hotkey_step(sequence, QStringLiteral("the GlobalShortcuts portal"));
        const HotkeyHandle handle = ++_last_handle;
        const QString id = QStringLiteral("sonavel-%1").arg(handle);

        const PortalResponse created =
            call_portal(INTERFACE, QStringLiteral("CreateSession"),
                        {QVariantMap{{QStringLiteral("session_handle_token"), portal_token()}}}, CALL_WAIT_MS);
        const QString session = created.results.value(QStringLiteral("session_handle")).toString();
        if (!created.granted() || session.isEmpty()) {
            throw HotkeyError(QStringLiteral("the desktop gave no shortcut session (%1)").arg(describe(created)));
        }
        const QList<PortalShortcut> wanted{
            {id,
             {{QStringLiteral("description"), QStringLiteral("Sonavel: %1").arg(sequence)},
              {QStringLiteral("preferred_trigger"), portal_trigger(step)}}}};
        const PortalResponse bound =
            call_portal(INTERFACE, QStringLiteral("BindShortcuts"),
                        {QVariant::fromValue(QDBusObjectPath(session)), QVariant::fromValue(wanted), QString(), QVariantMap()},
                        BIND_WAIT_MS);
        QList<PortalShortcut> given;
        if (bound.granted()) qvariant_cast<QDBusArgument>(bound.results.value(QStringLiteral("shortcuts"))) >> given;
        const bool ours = std::any_of(given.cbegin(), given.cend(), [&](const PortalShortcut &s) { return s.id == id; });
        if (!ours) {
            close_session(session);
            throw HotkeyError(QStringLiteral("the desktop did not bind '%1' (%2)")
                                  .arg(sequence, bound.granted() ? QStringLiteral("not among the bound shortcuts")
                                                                 : describe(bound)));
        }
        const QString trigger = given.first().properties.value(QStringLiteral("trigger_description")).toString();
        print_line(QStringLiteral("DEBUG: GlobalShortcuts portal bound %1%2")
                       .arg(sequence, trigger.isEmpty() ? QString() : QStringLiteral(" as ") + trigger));
        _registrations[handle] = {session, id, std::move(on_press), std::move(on_release)};
        return handle;
    }

    void remove_hotkey(HotkeyHandle handle) override {
        const auto found = _registrations.find(handle);
        if (found == _registrations.end()) return;
        close_session(found->second.session);
        _registrations.erase(found);
    }

    // Public: QtDBus delivers signals to public slots only.
public slots:
    void on_activated(const QDBusObjectPath &session, const QString &id, qulonglong, const QVariantMap &) {
        if (const auto *registration = find(session, id)) run_hotkey_callback(registration->on_press);
    }
    void on_deactivated(const QDBusObjectPath &session, const QString &id, qulonglong, const QVariantMap &) {
        if (const auto *registration = find(session, id)) run_hotkey_callback(registration->on_release);
    }

private:
    struct Registration {
        QString session;
        QString id;
        std::function<void()> on_press;
        std::function<void()> on_release;
    };

    static QString describe(const PortalResponse &response) {
        return response.error.isEmpty() ? QStringLiteral("answer %1").arg(response.code) : response.error;
    }

    const Registration *find(const QDBusObjectPath &session, const QString &id) const {
        for (const auto &[handle, registration] : _registrations) {
            if (registration.session == session.path() && registration.id == id) return &registration;
        }
        return nullptr;
    }

    std::map<HotkeyHandle, Registration> _registrations;
    HotkeyHandle _last_handle = 0;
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
