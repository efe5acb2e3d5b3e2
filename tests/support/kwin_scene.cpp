#include "support/kwin_scene.h"

#include "support/private_session_bus.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>

#include "test_paths.h"

namespace {

const QString SOCKET = QStringLiteral("sonavel-kde");
const QString KDE_PORTAL_FILE = QStringLiteral("/usr/share/xdg-desktop-portal/portals/kde.portal");

QByteArray quoted(const QString &text) {
    QByteArray bytes = QFile::encodeName(text);
    bytes.replace('\'', "'\\''");
    return '\'' + bytes + '\'';
}

}  // namespace

QString KwinSession::start(const QString &work_dir, PrivateSessionBus &bus) {
    _root = QDir(work_dir).filePath(QStringLiteral("kwin"));
    _runtime = QDir(_root).filePath(QStringLiteral("run"));
    const QString bin = QDir(_root).filePath(QStringLiteral("bin"));
    const QString applications = QDir(_root).filePath(QStringLiteral("share/applications"));
    const QString portals = QDir(_root).filePath(QStringLiteral("portals"));
    for (const QString &dir : {_runtime, bin, applications, portals}) {
        if (!QDir().mkpath(dir)) return QStringLiteral("cannot create ") + dir;
    }
    QFile::setPermissions(_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // A copy carries no file capability, and keeps the name KWin checks.
    const QString kwin = QDir(bin).filePath(QStringLiteral("kwin_wayland"));
    QFile::remove(kwin);
    if (!QFile::copy(QStringLiteral("/usr/bin/kwin_wayland"), kwin)) return QStringLiteral("cannot copy kwin_wayland");
    QFile::setPermissions(kwin, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!QFile::copy(KDE_PORTAL_FILE, QDir(portals).filePath(QStringLiteral("kde.portal")))) {
        return QStringLiteral("cannot copy ") + KDE_PORTAL_FILE;
    }
    // The tests' keyboard may use KWin's fake input, as the desktop file of a
    // program that needs it says.
    write_text_file(QDir(applications).filePath(QStringLiteral("sonavel-tests-keyboard.desktop")),
                    "[Desktop Entry]\nType=Application\nName=Sonavel tests' keyboard\nNoDisplay=true\n"
                    "Exec=" + QFile::encodeName(QStringLiteral(SONAVEL_TEST_BINARY_DIR "/tools/wayland_input")) +
                        "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n");
    const QString display_file = QDir(_runtime).filePath(QStringLiteral("xwayland-display"));
    const QString announce = QDir(_root).filePath(QStringLiteral("announce-display.sh"));
    write_text_file(announce, "echo \"$DISPLAY\" > " + quoted(display_file + QStringLiteral(".tmp")) + " && mv " +
                                  quoted(display_file + QStringLiteral(".tmp")) + ' ' + quoted(display_file) + '\n');

    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), _root);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _runtime);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(_root).filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), QDir(_root).filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QDir(_root).filePath(QStringLiteral("share")));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(bus.address()));
    // Software compositing without OpenGL: the lightest KWin has.
    env.insert(QStringLiteral("KWIN_COMPOSE"), QStringLiteral("Q"));
    _log_path = QDir(_root).filePath(QStringLiteral("kwin.log"));
    _process.setProcessEnvironment(env);
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.setStandardOutputFile(_log_path);
    _process.start(kwin, {QStringLiteral("--virtual"), QStringLiteral("--xwayland"), QStringLiteral("--no-lockscreen"),
                       QStringLiteral("--socket"), SOCKET, QStringLiteral("--width"), QStringLiteral("1280"),
                       QStringLiteral("--height"), QStringLiteral("800"),
                       QStringLiteral("/bin/sh ") + QString::fromUtf8(quoted(announce))});
    if (!_process.waitForStarted(10000)) return QStringLiteral("kwin_wayland did not start: ") + _process.errorString();

    const QDeadlineTimer deadline(40000);
    while (!deadline.hasExpired()) {
        if (_process.state() == QProcess::NotRunning) return QStringLiteral("kwin_wayland ended:\n") + log();
        QFile display(display_file);
        if (QFile::exists(QDir(_runtime).filePath(SOCKET)) && display.open(QIODevice::ReadOnly)) {
            _x_display = QString::fromUtf8(display.readAll()).trimmed();
            break;
        }
        QTest::qWait(100);
    }
    if (_x_display.isEmpty()) return QStringLiteral("KWin's Wayland or XWayland did not come up:\n") + log();
    _wayland_display = QDir(_runtime).filePath(SOCKET);

    // The portals, started by the bus at the first call as on a desktop.
    const QByteArray session = "export WAYLAND_DISPLAY=" + quoted(_wayland_display) + " DISPLAY=" + quoted(_x_display) +
                               " XDG_RUNTIME_DIR=" + quoted(_runtime) +
                               " XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland\nunset QT_QPA_PLATFORM\n";
    bus.add_service(QStringLiteral("org.freedesktop.portal.Desktop"),
                    session + "export XDG_DESKTOP_PORTAL_DIR=" + quoted(portals) + "\nexec /usr/libexec/xdg-desktop-portal\n");
    bus.add_service(QStringLiteral("org.freedesktop.impl.portal.desktop.kde"),
                    session + "export QT_QPA_PLATFORM=wayland\nexec /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde\n");
    bus.add_service(QStringLiteral("org.freedesktop.impl.portal.PermissionStore"),
                    session + "exec /usr/libexec/xdg-permission-store\n");
    return {};
}

KwinScene::~KwinScene() { stop(); }

QString KwinScene::start(const QString &title, PrivateSessionBus &bus) {
    if (const QString error = kwin.start(_work_dir, bus); !error.isEmpty()) return error;
    // KWin gives a new window the keyboard; keys typed tell when it has.
    return _start_programs(title, [this] { return target_has_the_keyboard(QStringLiteral("w")) && clear_target(); });
}

void KwinScene::stop() {
    _stop_programs();
    kwin.stop();
}

QProcessEnvironment KwinScene::program_environment() const {
    QProcessEnvironment env = WaylandDesktopScene::program_environment();
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
    env.insert(QStringLiteral("XDG_SESSION_DESKTOP"), QStringLiteral("KDE"));
    env.insert(QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5"));
    return env;
}
