#pragma once

#include "support/wayland_compositor.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

// A real Wayland desktop for the tests: headless sway (wlroots' headless
// backend, software rendering, no input devices) with XWayland, started by the
// test itself. sway refuses to run as root, so it runs under the unprivileged
// id 65534 ("nobody", on every Debian system) with a 0700 runtime folder of its
// own; sway's XWayland admits only its own user, so the test's user is let in
// with xhost. The seat has no keyboard or pointer until a program makes a
// virtual one (build/tools/wayland_input does, as a person's hands).
class SwaySession : public WaylandCompositor {
public:
    SwaySession() = default;
    ~SwaySession() override;
    SwaySession(const SwaySession &) = delete;
    SwaySession &operator=(const SwaySession &) = delete;

    QString start(const QString &work_dir) override;
    void stop() override;

    QString wayland_display() const { return _wayland_display; }  // the socket's full path
    QString x_display() const { return _x_display; }              // XWayland's, ":N"

    QProcessEnvironment session_environment(
        QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const override;

    // The window that has the keyboard focus, as sway's tree says: its title,
    // or no value when none has it.
    std::optional<QString> focused_window_title() const;
    // Runs build/tools/wayland_input with `arguments` (keys, type, click, move).
    bool input(const QStringList &arguments) const;
    bool type(const QString &letters) const override { return input({QStringLiteral("type"), letters}); }
    bool keys(const QStringList &chords) const override { return input(QStringList{QStringLiteral("keys")} + chords); }
    QString wayland_clipboard() const override;
    QString log() const override;

private:
    QString _root;
    QString _runtime;
    QString _wayland_display;
    QString _x_display;
    QString _ipc_socket;
    QProcess _sway;
};
