#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// What every headless compositor of the tests has in common once it runs
// (sway in support/sway_session.h, KWin in support/kwin_scene.h): its process,
// its Wayland socket and XWayland display, the environment of the user's
// programs there, a person's keys and clicks, and its log.
class HeadlessCompositor {
public:
    HeadlessCompositor() = default;
    virtual ~HeadlessCompositor();
    HeadlessCompositor(const HeadlessCompositor &) = delete;
    HeadlessCompositor &operator=(const HeadlessCompositor &) = delete;

    void stop();

    QString wayland_display() const { return _wayland_display; }  // the socket's full path
    QString x_display() const { return _x_display; }              // XWayland's, ":N"

    // `base` as a program of the user's session on this desktop sees it:
    // WAYLAND_DISPLAY, XWayland's DISPLAY, XDG_SESSION_TYPE=wayland, and no
    // QT_QPA_PLATFORM, so each program makes its own choice.
    QProcessEnvironment session_environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
    // Runs build/tools/wayland_input with `arguments` (keys, type, hold,
    // click, move); true when it took them all.
    bool input(const QStringList &arguments) const;
    // The end of the compositor's log, for failure messages.
    QString log() const;

protected:
    QProcess _process;
    QString _log_path;
    QString _wayland_display;
    QString _x_display;
};
