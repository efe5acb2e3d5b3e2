#include "support/mutter_scene.h"

#include "support/key_chords.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

#include <sys/stat.h>

namespace {

const QString MUTTER_REMOTE_DESKTOP = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString SOCKET_NAME = QStringLiteral("wayland-gnome");
const QString SYSTEM_PORTALS = QStringLiteral("/usr/share/xdg-desktop-portal/portals");
const QString SYSTEM_SERVICES = QStringLiteral("/usr/share/dbus-1/services");

// The services of a GNOME session that a program or the test may call on:
// the portal, its backends and its permission store, and the accessibility
// bus the portal's dialogs are read on. Each runs what the system's own
// service file runs.
const QStringList SESSION_SERVICES = {
    QStringLiteral("org.freedesktop.portal.Desktop"),
    QStringLiteral("org.freedesktop.impl.portal.desktop.gnome"),
    QStringLiteral("org.freedesktop.impl.portal.desktop.gtk"),
    QStringLiteral("org.freedesktop.impl.portal.desktop.kde"),
    QStringLiteral("org.freedesktop.impl.portal.PermissionStore"),
    QStringLiteral("org.a11y.Bus"),
};
// Those ended when the choice of portals changes.
const QStringList PORTAL_SERVICES = SESSION_SERVICES.mid(0, 5);

// The program a system service file starts, or an empty text.
QString service_exec(const QString &name) {
    QFile file(QDir(SYSTEM_SERVICES).filePath(name + QStringLiteral(".service")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("Exec=")) return QString::fromUtf8(line.mid(5)).trimmed();
    }
    return {};
}

QString quoted(const QString &text) {
    QString inner = text;
    return QLatin1Char('\'') + inner.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
}

// Why mutter's XWayland would abort, or an empty text.
QString x11_socket_folder_problem() {
    struct stat info {};
    if (stat("/tmp/.X11-unix", &info) != 0) return {};  // XWayland makes it
    if (info.st_uid == 0 && (info.st_mode & 07777) == 01777) return {};
    return QStringLiteral("/tmp/.X11-unix must belong to root with mode 1777, or mutter's XWayland aborts");
}

bool process_alive(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

}  // namespace

MutterSession::~MutterSession() { stop(); }

QString MutterSession::start(const QString &work_dir) {
    if (const QString problem = x11_socket_folder_problem(); !problem.isEmpty()) return problem;
    _root = QDir(work_dir).filePath(QStringLiteral("mutter"));
    _runtime = QDir(_root).filePath(QStringLiteral("run"));
    _portal_dir = QDir(_root).filePath(QStringLiteral("portals"));
    if (!QDir().mkpath(_runtime) || !QDir().mkpath(_portal_dir) || !QDir().mkpath(QDir(_root).filePath(QStringLiteral("pids")))) {
        return QStringLiteral("cannot create the folders under ") + _root;
    }
    QFile::setPermissions(_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    _wayland_display = QDir(_runtime).filePath(SOCKET_NAME);
    const QString displays = QDir(_root).filePath(QStringLiteral("displays"));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _runtime);
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"}) {
        env.remove(QString::fromLatin1(name));
    }
    _mutter.setProcessEnvironment(env);
    _mutter.setProcessChannelMode(QProcess::MergedChannels);
    _mutter.setStandardOutputFile(QDir(_root).filePath(QStringLiteral("mutter.log")));
    // mutter runs the command once XWayland is up, with its display in the
    // environment, and ends when it ends: it writes the displays down and
    // then lives as long as mutter does.
    const QString command = QStringLiteral("printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > \"$0.tmp\" && "
                                           "mv \"$0.tmp\" \"$0\" && exec tail --pid=$PPID -f /dev/null");
    _mutter.start(QStringLiteral("mutter"),
                  {QStringLiteral("--headless"), QStringLiteral("--wayland"), QStringLiteral("--virtual-monitor"),
                   QStringLiteral("1280x800"), QStringLiteral("--wayland-display=") + SOCKET_NAME, QStringLiteral("--"),
                   QStringLiteral("sh"), QStringLiteral("-c"), command, displays});
    if (!_mutter.waitForStarted(10000)) return QStringLiteral("mutter did not start: ") + _mutter.errorString();

    const QDeadlineTimer deadline(60000);
    QFile file(displays);
    while (!file.open(QIODevice::ReadOnly)) {
        if (_mutter.state() == QProcess::NotRunning) return QStringLiteral("mutter ended:\n") + log();
        if (deadline.hasExpired()) return QStringLiteral("mutter's XWayland did not come up:\n") + log();
        QTest::qWait(100);
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    _x_display = lines.value(0);
    _x_authority = lines.value(1);
    if (_x_display.isEmpty()) return QStringLiteral("mutter gave no X display:\n") + log();

    // The portals and the accessibility bus see this desktop, whoever starts them.
    const QProcessEnvironment session = session_environment(QProcessEnvironment());
    for (const QString &name : SESSION_SERVICES) {
        const QString exec = service_exec(name);
        if (exec.isEmpty()) return QStringLiteral("no service file for ") + name;
        QByteArray script;
        for (const QString &key : session.keys()) {
            script += "export " + key.toUtf8() + "=" + quoted(session.value(key)).toUtf8() + "\n";
        }
        script += "export XDG_RUNTIME_DIR=" + quoted(_runtime).toUtf8() + " XDG_DESKTOP_PORTAL_DIR=" +
                  quoted(_portal_dir).toUtf8() + " DBUS_SESSION_BUS_ADDRESS=" + quoted(QString::fromUtf8(_bus.address())).toUtf8() +
                  "\nunset QT_QPA_PLATFORM GDK_BACKEND\n";
        script += "echo $$ > " + quoted(QDir(_root).filePath(QStringLiteral("pids/") + name)).toUtf8() + "\n";
        script += "exec " + exec.toUtf8() + "\n";
        _bus.add_service(name, script);
    }

    // A GNOME session starts the accessibility bus at login: GTK looks for
    // it once, when a program starts, and never starts it.
    const QDBusMessage a11y = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
        QDBus::Block, 10000);
    if (a11y.type() != QDBusMessage::ReplyMessage) return QStringLiteral("no accessibility bus: ") + a11y.errorMessage();

    // The person's keyboard.
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    if (!QTest::qWaitFor([&] { return bus->isServiceRegistered(MUTTER_REMOTE_DESKTOP).value(); }, 30000)) {
        return QStringLiteral("mutter's RemoteDesktop interface is not on the bus:\n") + log();
    }
    if (QString error = _keyboard.start(); !error.isEmpty()) return error;
    return use_portals({QStringLiteral("gnome.portal"), QStringLiteral("gtk.portal")});
}

void MutterSession::stop() {
    _keyboard.stop();
    _end_services(SESSION_SERVICES);
    if (_mutter.state() == QProcess::NotRunning) return;
    _mutter.terminate();
    if (!_mutter.waitForFinished(10000)) {
        _mutter.kill();
        _mutter.waitForFinished();
    }
}

QString MutterSession::use_portals(const QStringList &portal_files) {
    if (portal_files == _portal_files) return {};
    _end_services(PORTAL_SERVICES);
    for (const QString &name : QDir(_portal_dir).entryList(QDir::Files)) QFile::remove(QDir(_portal_dir).filePath(name));
    for (const QString &name : portal_files) {
        if (!QFile::copy(QDir(SYSTEM_PORTALS).filePath(name), QDir(_portal_dir).filePath(name))) {
            return QStringLiteral("cannot copy the portal file ") + name;
        }
    }
    _portal_files = portal_files;
    return {};
}

qint64 MutterSession::service_pid(const QString &service) const {
    QFile file(QDir(_root).filePath(QStringLiteral("pids/") + service));
    const qint64 pid = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    return process_alive(pid) ? pid : 0;
}

void MutterSession::_end_services(const QStringList &services) {
    if (_root.isEmpty()) return;
    for (const QString &name : services) {
        const QString path = QDir(_root).filePath(QStringLiteral("pids/") + name);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const qint64 pid = file.readAll().trimmed().toLongLong();
        file.close();
        QFile::remove(path);
        if (!process_alive(pid)) continue;
        ::kill(pid_t(pid), SIGTERM);
        if (!QTest::qWaitFor([pid] { return !process_alive(pid); }, 5000)) ::kill(pid_t(pid), SIGKILL);
    }
    // Their names are free again before anything calls them anew (or, at
    // worst, a call waits for the ended one's name to go).
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    (void)QTest::qWaitFor(
        [&] {
            for (const QString &name : services) {
                if (bus->isServiceRegistered(name).value()) return false;
            }
            return true;
        },
        5000);
}

QProcessEnvironment MutterSession::session_environment(QProcessEnvironment base) const {
    base.insert(QStringLiteral("WAYLAND_DISPLAY"), _wayland_display);
    base.insert(QStringLiteral("DISPLAY"), _x_display);
    base.insert(QStringLiteral("XAUTHORITY"), _x_authority);
    base.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    base.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    base.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return base;
}

bool MutterSession::_press(const std::vector<std::vector<uint32_t>> &chords) const {
    for (const auto &chord : chords) {
        if (!_keyboard.press(chord)) return false;
    }
    return true;
}

bool MutterSession::type(const QString &letters) const { return _press(typed_chords(letters.toStdString())); }

bool MutterSession::keys(const QStringList &chords) const {
    std::vector<std::vector<uint32_t>> keysyms;
    for (const QString &chord : chords) {
        const auto keys = keysym_chord(chord.toStdString());
        if (!keys) return false;
        keysyms.push_back(*keys);
    }
    return _press(keysyms);
}

QString MutterSession::wayland_clipboard() const {
    QProcess paste;
    paste.setProcessEnvironment(session_environment());
    paste.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")});
    if (!paste.waitForFinished(5000)) {
        paste.kill();
        paste.waitForFinished();
        return {};
    }
    return QString::fromUtf8(paste.readAllStandardOutput());
}

QString MutterSession::log() const {
    QFile file(QDir(_root).filePath(QStringLiteral("mutter.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().right(3000)) : QString();
}

MutterScene::~MutterScene() { stop(); }

QString MutterScene::start(const QString &title) {
    if (const QString error = mutter.start(_work_dir); !error.isEmpty()) return error;
    // The window has the keyboard once a letter typed lands there: mutter
    // gives it to a new window as it maps.
    return _start_programs(title, [this] {
        return mutter.type(QStringLiteral("w")) &&
               QTest::qWaitFor([this] { return target_text().contains(QLatin1Char('w')); }, 1000) && clear_target();
    });
}

void MutterScene::stop() {
    _stop_programs();
    mutter.stop();
}

bool MutterScene::input(const QStringList &arguments) const {
    const QString verb = arguments.value(0);
    if (verb == QLatin1String("type") && arguments.size() == 2) return mutter.type(arguments.at(1));
    if (verb == QLatin1String("keys")) return mutter.keys(arguments.mid(1));
    return false;  // no pointer of the person's on headless mutter
}
