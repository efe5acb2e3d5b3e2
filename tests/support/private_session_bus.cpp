#include "support/private_session_bus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

void write_text_file(const QString &path, const QByteArray &text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(text);
}

PrivateSessionBus::~PrivateSessionBus() {
    if (_daemon.state() != QProcess::NotRunning) {
        _daemon.terminate();
        if (!_daemon.waitForFinished(5000)) _daemon.kill();
        _daemon.waitForFinished(5000);
    }
}

bool PrivateSessionBus::start(const QByteArray &type) {
    if (!_dir.isValid() || !QDir().mkpath(file_path(QStringLiteral("services")))) return false;
    // One <servicedir>, and no <standard_session_servicedirs/>.
    write_text_file(file_path(QStringLiteral("bus.conf")),
                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig>\n"
                    "  <type>" + type + "</type>\n"
                    "  <listen>unix:path=" + QFile::encodeName(file_path(QStringLiteral("bus"))) + "</listen>\n"
                    "  <servicedir>" + QFile::encodeName(file_path(QStringLiteral("services"))) + "</servicedir>\n"
                    "  <auth>EXTERNAL</auth>\n"
                    "  <policy context=\"default\">\n"
                    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                    "    <allow eavesdrop=\"true\"/>\n"
                    "    <allow own=\"*\"/>\n"
                    "  </policy>\n"
                    "</busconfig>\n");
    _daemon.setProgram(QStringLiteral("dbus-daemon"));
    _daemon.setArguments({QStringLiteral("--config-file=") + file_path(QStringLiteral("bus.conf")),
                          QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    _daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _daemon.start();
    if (!_daemon.waitForStarted(5000)) return false;
    while (!_daemon.canReadLine()) {
        if (!_daemon.waitForReadyRead(5000)) return false;
    }
    _address = _daemon.readLine().trimmed();
    return !_address.isEmpty();
}

void PrivateSessionBus::add_service(const QString &name, const QByteArray &script) {
    const QString script_path = file_path(QStringLiteral("services/%1.sh").arg(name));
    write_text_file(script_path, script);
    write_text_file(file_path(QStringLiteral("services/%1.service").arg(name)),
                    "[D-BUS Service]\nName=" + name.toUtf8() + "\nExec=/bin/sh " + QFile::encodeName(script_path) + "\n");
}

QByteArray PrivateSessionBus::keyring_script() const {
    const QByteArray dir = QFile::encodeName(_dir.path());
    write_text_file(file_path(QStringLiteral("keyring-password")), "sonavel-test-keyring");
    QDir().mkpath(file_path(QStringLiteral("keyring-run/keyring")));
    return "export XDG_DATA_HOME=" + dir + "/keyring-data XDG_RUNTIME_DIR=" + dir +
           "/keyring-run\nexec gnome-keyring-daemon --foreground --unlock --components=secrets "
           "--control-directory=" + dir + "/keyring-run/keyring < " + dir + "/keyring-password\n";
}

bool PrivateSessionBus::start_as_session_bus(Secrets secrets) {
    if (!start()) {
        std::fprintf(stderr, "could not start a private dbus-daemon\n");
        return false;
    }
    if (secrets == Secrets::Offered) add_service(QStringLiteral("org.freedesktop.secrets"), keyring_script());
    qputenv("DBUS_SESSION_BUS_ADDRESS", _address);
    return true;
}
