#include "support/gnome_shell_scene.h"

#include "support/private_session_bus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

namespace {

const QString SHELL = QStringLiteral("org.gnome.Shell");
const QString REMOTE_DESKTOP = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString MEDIA_KEYS = QStringLiteral("org.gnome.SettingsDaemon.MediaKeys");
constexpr unsigned ESCAPE = 0xff1b;

bool name_on_bus(const QString &name) {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

QString tail_of(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray all = file.readAll();
    return QString::fromUtf8(all.right(3000));
}

QByteArray quoted(const QString &text) { return "'" + QFile::encodeName(text).replace("'", "'\\''") + "'"; }

// The display of the Xwayland that mutter started (a child of gnome-shell):
// mutter picks the number itself.
QString xwayland_display_of(qint64 parent) {
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (!line.contains("(Xwayland)") || fields.size() < 2 || fields.at(1).toLongLong() != parent) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray &argument : cmdline.readAll().split('\0')) {
            if (argument.startsWith(':')) return QString::fromLatin1(argument);
        }
    }
    return {};
}

}  // namespace

GnomeShellScene::~GnomeShellScene() { stop(); }

QString GnomeShellScene::home() const { return QDir(_work_dir).filePath(QStringLiteral("home")); }

QProcessEnvironment GnomeShellScene::session_environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _runtime);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(home()).filePath(QStringLiteral(".config")));
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0"));
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QString::fromUtf8(_system_bus_address));
    if (!_x_display.isEmpty()) {
        env.insert(QStringLiteral("DISPLAY"), _x_display);
        const QStringList auth = QDir(_runtime).entryList({QStringLiteral(".mutter-Xwaylandauth.*")},
                                                          QDir::Files | QDir::Hidden);
        if (!auth.isEmpty()) env.insert(QStringLiteral("XAUTHORITY"), QDir(_runtime).filePath(auth.first()));
    }
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

QString GnomeShellScene::start(PrivateSessionBus &bus) {
    // mutter's XWayland aborts unless the X socket folder is the system's own.
    struct stat x11 {};
    if (stat("/tmp/.X11-unix", &x11) == 0 && (x11.st_uid != 0 || (x11.st_mode & 07777) != 01777))
        return QStringLiteral("/tmp/.X11-unix must be owned by root with mode 1777 for mutter's XWayland");
    _runtime = QDir(_work_dir).filePath(QStringLiteral("gnome-run"));
    if (!QDir().mkpath(_runtime) || !QDir().mkpath(QDir(home()).filePath(QStringLiteral(".config"))) ||
        !QFile::setPermissions(_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        return QStringLiteral("cannot make the session's folders under ") + _work_dir;
    }
    _system = std::make_unique<PrivateSessionBus>();
    if (!_system->start("system")) return QStringLiteral("no private system bus");
    _system_bus_address = _system->address();

    // The portal with GNOME's backend alone: from a folder holding only its file.
    const QString portals = QDir(_work_dir).filePath(QStringLiteral("portals"));
    QDir().mkpath(portals);
    QFile::copy(QStringLiteral("/usr/share/xdg-desktop-portal/portals/gnome.portal"),
                QDir(portals).filePath(QStringLiteral("gnome.portal")));
    const QProcessEnvironment env = session_environment();
    QByteArray exports;
    for (const char *name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                             "WAYLAND_DISPLAY", "DBUS_SYSTEM_BUS_ADDRESS"}) {
        exports += "export " + QByteArray(name) + "=" + quoted(env.value(QString::fromLatin1(name))) + "\n";
    }
    exports += "export XDG_DESKTOP_PORTAL_DIR=" + quoted(portals) + " GDK_BACKEND=wayland\nunset DISPLAY\n";
    bus.add_service(QStringLiteral("ca.desrt.dconf"), exports + "exec /usr/libexec/dconf-service\n");
    bus.add_service(QStringLiteral("org.freedesktop.portal.Desktop"), exports + "exec /usr/libexec/xdg-desktop-portal\n");
    bus.add_service(QStringLiteral("org.freedesktop.impl.portal.desktop.gnome"),
                    exports + "exec /usr/libexec/xdg-desktop-portal-gnome\n");
    bus.add_service(QStringLiteral("org.freedesktop.impl.portal.PermissionStore"),
                    exports + "exec /usr/libexec/xdg-permission-store\n");
    bus.add_service(QStringLiteral("org.a11y.Bus"), exports + "exec /usr/libexec/at-spi-bus-launcher\n");
    bus.add_service(QStringLiteral("org.freedesktop.secrets"), bus.keyring_script());

    if (QString error = _start_shell(); !error.isEmpty()) return error;
    if (QString error = _start_keyboard(); !error.isEmpty()) return error;

    QProcessEnvironment keys_env = session_environment();
    keys_env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
    _media_keys.setProcessEnvironment(keys_env);
    _media_keys.setProcessChannelMode(QProcess::MergedChannels);
    _media_keys.setStandardOutputFile(QDir(_work_dir).filePath(QStringLiteral("gsd-media-keys.log")));
    _media_keys.start(QStringLiteral("/usr/libexec/gsd-media-keys"), {});
    if (!QTest::qWaitFor([] { return name_on_bus(MEDIA_KEYS); }, 30000))
        return QStringLiteral("gsd-media-keys did not come up:\n") + log();
    return {};
}

QString GnomeShellScene::_start_shell() {
    _shell.setProcessEnvironment([this] {
        QProcessEnvironment env = session_environment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return env;
    }());
    _shell.setProcessChannelMode(QProcess::MergedChannels);
    _shell.setStandardOutputFile(QDir(_work_dir).filePath(QStringLiteral("gnome-shell.log")));
    _shell.start(QStringLiteral("gnome-shell"), {QStringLiteral("--headless"), QStringLiteral("--wayland"),
                                                 QStringLiteral("--virtual-monitor"), QStringLiteral("1280x800")});
    if (!_shell.waitForStarted(10000)) return QStringLiteral("gnome-shell did not start: ") + _shell.errorString();
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (_shell.state() == QProcess::NotRunning) return QStringLiteral("gnome-shell ended:\n") + log();
        if (_x_display.isEmpty()) _x_display = xwayland_display_of(_shell.processId());
        if (!_x_display.isEmpty() && QFileInfo::exists(QDir(_runtime).filePath(QStringLiteral("wayland-0"))) &&
            name_on_bus(SHELL) && name_on_bus(REMOTE_DESKTOP)) {
            return {};
        }
        QTest::qWait(100);
    }
    return QStringLiteral("gnome-shell's Wayland, XWayland or D-Bus names did not come up:\n") + log();
}

QString GnomeShellScene::_start_keyboard() {
    if (QString error = _keyboard.start(); !error.isEmpty()) return error;
    // The Overview opens once the shell's start-up is done, and holds the
    // keyboard; a fresh device may lose its first key, so Escape is pressed
    // until the Overview has gone.
    if (!QTest::qWaitFor([this] { return overview_active(); }, 30000))
        return QStringLiteral("the shell never showed its Overview:\n") + log();
    for (int attempt = 0; attempt < 10 && overview_active(); ++attempt) {
        press({ESCAPE});
        (void)QTest::qWaitFor([this] { return !overview_active(); }, 1000);
    }
    return overview_active() ? QStringLiteral("the Overview did not close:\n") + log() : QString();
}

void GnomeShellScene::stop() {
    _keyboard.stop();
    for (QProcess *process : {&_media_keys, &_shell}) {
        if (process->state() == QProcess::NotRunning) continue;
        process->terminate();
        if (!process->waitForFinished(10000)) {
            process->kill();
            process->waitForFinished();
        }
    }
    _system.reset();
}

bool GnomeShellScene::press(const std::vector<unsigned> &keysyms) {
    return _keyboard.press(std::vector<uint32_t>(keysyms.begin(), keysyms.end()));
}

bool GnomeShellScene::type(const QString &letters) {
    for (const QChar letter : letters) {
        if (!press({letter.unicode()})) return false;
    }
    return true;
}

bool GnomeShellScene::overview_active() const {
    QDBusMessage get = QDBusMessage::createMethodCall(SHELL, QStringLiteral("/org/gnome/Shell"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << SHELL << QStringLiteral("OverviewActive");
    const QDBusReply<QDBusVariant> reply = QDBusConnection::sessionBus().call(get);
    return reply.isValid() && reply.value().variant().toBool();
}

QString GnomeShellScene::gsettings(const QStringList &arguments) const {
    QProcess process;
    process.setProcessEnvironment(session_environment());
    process.start(QStringLiteral("gsettings"), arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString GnomeShellScene::clipboard() const {
    QProcess process;
    process.setProcessEnvironment(session_environment());
    process.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString GnomeShellScene::log() const {
    return QStringLiteral("--- gnome-shell:\n") + tail_of(QDir(_work_dir).filePath(QStringLiteral("gnome-shell.log"))) +
           QStringLiteral("\n--- gsd-media-keys:\n") +
           tail_of(QDir(_work_dir).filePath(QStringLiteral("gsd-media-keys.log")));
}
