#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A private dbus-daemon as a desktop session's bus, whose service folder holds
// only the services a test puts there: nothing of the machine's own (the
// desktop portal, a keyring) is ever started on it by activation. GLib and
// QtDBus keep one session bus connection per process, so a test that uses it
// starts it in main() and points DBUS_SESSION_BUS_ADDRESS at it before
// anything talks D-Bus.
class PrivateSessionBus {
public:
    PrivateSessionBus() = default;
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    // Starts the daemon; false when it could not. `type` "system" makes an
    // empty system bus for programs that want one (gnome-shell's logind).
    bool start(const QByteArray &type = "session");
    // Starts the daemon as this process's session bus (DBUS_SESSION_BUS_ADDRESS),
    // for a test's main(), before anything talks D-Bus; with `secrets`, the
    // Secret Service that holds the API key is activated on the first call.
    // False, with a line on standard error, when it could not.
    enum class Secrets { Offered, None };
    bool start_as_session_bus(Secrets secrets = Secrets::Offered);
    QByteArray address() const { return _address; }

    // A folder of the bus's own, for its services' files.
    QString file_path(const QString &name) const { return _dir.filePath(name); }

    // Makes `name` activatable: the bus runs `script` with /bin/sh when a
    // call asks for it. The script is read at each activation, so it may be
    // rewritten between them.
    void add_service(const QString &name, const QByteArray &script);

    // Shell lines that run gnome-keyring's Secret Service in the foreground,
    // its login keyring unlocked with a throwaway password and kept in the
    // bus's folder from one start to the next.
    QByteArray keyring_script() const;

private:
    QTemporaryDir _dir;
    QProcess _daemon;
    QByteArray _address;
};

// Writes `text` to `path`, making its folder.
void write_text_file(const QString &path, const QByteArray &text);
