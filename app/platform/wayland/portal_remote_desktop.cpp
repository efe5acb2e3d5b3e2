#include "app/platform/wayland/portal_remote_desktop.h"

#include "app/platform/linux/sender_keysyms.h"
#include "app/platform/unix/core/private_file_core.h"
#include "app/platform/wayland/desktop_portal.h"
#include "app/platform/wayland/wayland_session.h"
#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QFileInfo>

namespace {

const QString INTERFACE = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
constexpr uint DEVICE_KEYBOARD = 1;
// Kept until the user revokes it.
constexpr uint PERSIST_UNTIL_REVOKED = 2;
constexpr int KEY_RELEASED = 0;
constexpr int KEY_PRESSED = 1;
// The portal's answer when the user dismissed its dialog.
constexpr uint USER_CANCELLED = 1;
// The desktop's own dialog waits for a person.
constexpr int CONSENT_WAIT_MS = 120000;
constexpr int CALL_WAIT_MS = 10000;

// The token is longer than any a desktop hands out, never this long.
constexpr std::size_t TOKEN_LIMIT = 4096;

QString read_token() {
    std::string why_not;
    const std::optional<std::string> token =
        read_private_file(QFile::encodeName(remote_desktop_token_path()).toStdString(), TOKEN_LIMIT, &why_not);
    if (!why_not.empty()) {
        print_line(QStringLiteral("DEBUG: The desktop's consent is not read from %1: %2")
                       .arg(remote_desktop_token_path(), QString::fromStdString(why_not)));
    }
    return token ? QString::fromUtf8(token->data(), qsizetype(token->size())).trimmed() : QString();
}

void write_token(const QString &token) {
    const QString path = remote_desktop_token_path();
    QDir().mkpath(QFileInfo(path).path());
    if (std::string why_not; !replace_private_file(QFile::encodeName(path).toStdString(), token.toStdString(), &why_not)) {
        print_line(QStringLiteral("DEBUG: Cannot keep the desktop's consent: %1").arg(QString::fromStdString(why_not)));
    }
}

// Notes that the session the desktop gave us has ended.
class SessionWatch : public QObject {
    Q_OBJECT
public:
    bool closed = false;
public slots:
    void on_closed() { closed = true; }
};

class PortalKeystrokeSender final : public ResolvingKeystrokeSender<uint32_t> {
public:
    PortalKeystrokeSender(uint version, std::function<uint32_t(uint32_t)> key_code)
        : _version(version), _key_code(std::move(key_code)) {}

    ~PortalKeystrokeSender() override {
        if (!_session.isEmpty()) {
            QDBusConnection::sessionBus().call(
                QDBusMessage::createMethodCall(PORTAL_SERVICE, _session, QStringLiteral("org.freedesktop.portal.Session"),
                                               QStringLiteral("Close")),
                QDBus::NoBlock);
        }
    }

    bool pastes() const override { return !_refused; }

protected:
    uint32_t resolve(const QString &name) const override { return _key_code(keysym_for_sender_name(name)); }

    bool send_keys(const std::vector<uint32_t> &codes) override {
        if (_refused) throw std::runtime_error("the desktop refused to let us send keys");
        _ensure_session();
        const bool released = wait_for_released_modifiers();
        for (uint32_t code : codes) _notify(code, KEY_PRESSED);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) _notify(*it, KEY_RELEASED);
        return released;
    }

private:
    // Only the user's own "no" (the portal's answer 1) counts for the rest of
    // the run; a busy, failing or unattended portal is asked again at the
    // next paste, and only this text waits on the clipboard.
    void _refuse(const QString &step, const PortalResponse &response) {
        _refused = response.error.isEmpty() && response.code == USER_CANCELLED;
        _session.clear();
        print_line(QStringLiteral("DEBUG: RemoteDesktop portal: %1 %2 (%3); the text stays on the clipboard")
                       .arg(step, _refused ? QStringLiteral("refused by the user") : QStringLiteral("failed"),
                            response.error.isEmpty() ? QString::number(response.code) : response.error));
        throw std::runtime_error(_refused ? "the desktop refused to let us send keys"
                                          : "the desktop's portal did not let us send keys this time");
    }

    void _ensure_session() {
        if (!_session.isEmpty() && !_watch.closed) return;
        _session.clear();
        _watch.closed = false;
        const PortalResponse created =
            call_portal(INTERFACE, QStringLiteral("CreateSession"),
                        {QVariantMap{{QStringLiteral("session_handle_token"), portal_token()}}}, CALL_WAIT_MS);
        const QString session = created.results.value(QStringLiteral("session_handle")).toString();
        if (!created.granted() || session.isEmpty()) _refuse(QStringLiteral("CreateSession"), created);
        QDBusConnection::sessionBus().connect(PORTAL_SERVICE, session, QStringLiteral("org.freedesktop.portal.Session"),
                                              QStringLiteral("Closed"), &_watch, SLOT(on_closed()));

        QVariantMap devices{{QStringLiteral("types"), DEVICE_KEYBOARD}};
        if (_version >= 2) {
            devices.insert(QStringLiteral("persist_mode"), PERSIST_UNTIL_REVOKED);
            if (const QString token = read_token(); !token.isEmpty()) devices.insert(QStringLiteral("restore_token"), token);
        }
        const PortalResponse selected = call_portal(
            INTERFACE, QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(session)), devices}, CALL_WAIT_MS);
        if (!selected.granted()) _refuse(QStringLiteral("SelectDevices"), selected);

        const PortalResponse started =
            call_portal(INTERFACE, QStringLiteral("Start"),
                        {QVariant::fromValue(QDBusObjectPath(session)), QString(), QVariantMap()}, CONSENT_WAIT_MS);
        if (!started.granted()) _refuse(QStringLiteral("Start"), started);
        if (!(started.results.value(QStringLiteral("devices")).toUInt() & DEVICE_KEYBOARD)) {
            _refuse(QStringLiteral("the keyboard"), started);
        }
        // Each token serves once; the desktop hands out the next with the start.
        if (_version >= 2) {
            const QString token = started.results.value(QStringLiteral("restore_token")).toString();
            if (!token.isEmpty()) write_token(token);
        }
        _session = session;
        print_line(QStringLiteral("DEBUG: RemoteDesktop portal: session started"));
    }

    void _notify(uint32_t code, int state) {
        QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, INTERFACE,
                                                           QStringLiteral("NotifyKeyboardKeycode"));
        call << QVariant::fromValue(QDBusObjectPath(_session)) << QVariantMap() << int(code) << uint(state);
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, CALL_WAIT_MS);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            // The session is gone (the user ended it): the next paste asks again.
            _session.clear();
            throw std::runtime_error("the desktop did not take the key: " + reply.errorMessage().toStdString());
        }
    }

    uint _version;
    std::function<uint32_t(uint32_t)> _key_code;
    QString _session;
    SessionWatch _watch;
    bool _refused = false;
};

}  // namespace

std::optional<uint> remote_desktop_portal_version() {
    const auto version = portal_version(INTERFACE);
    if (!version) return std::nullopt;
    if (!(portal_property(INTERFACE, QStringLiteral("AvailableDeviceTypes")).toUInt() & DEVICE_KEYBOARD)) {
        return std::nullopt;
    }
    return version;
}

QString remote_desktop_token_path() { return QDir(CONFIG_DIR()).filePath(QStringLiteral("remote-desktop-token")); }

std::unique_ptr<KeystrokeSender> remote_desktop_keystroke_sender(uint version,
                                                                 std::function<uint32_t(uint32_t)> key_code) {
    return std::make_unique<PortalKeystrokeSender>(version, std::move(key_code));
}

#include "portal_remote_desktop.moc"
