#pragma once

#include "support/mutter_keyboard.h"
#include "support/private_session_bus.h"
#include "support/wayland_scene.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// GNOME's compositor for the tests: bare mutter, headless, with a virtual
// monitor and XWayland, on the test's private session bus, and the desktop's
// real portals (xdg-desktop-portal and the backends it is given) started by
// that bus when a program first calls them, as a GNOME session has them.
//
// Headless mutter has no keyboard of its own: a client finds no keymap and
// the seat refuses a clipboard. The person's keyboard is a session of
// mutter's own RemoteDesktop interface (org.gnome.Mutter.RemoteDesktop), held
// by this process for as long as mutter runs: its keys reach mutter as a
// device's, and mutter gives them to the window with the focus.
//
// mutter's XWayland aborts unless /tmp/.X11-unix belongs to root with mode
// 1777; start() says so when it does not.
class MutterSession {
public:
    // `bus` is the session bus of this process and of everything the scene
    // starts (see support/private_session_bus.h): the portals' services are
    // added to it.
    explicit MutterSession(PrivateSessionBus &bus) : _bus(bus) {}
    ~MutterSession();
    MutterSession(const MutterSession &) = delete;
    MutterSession &operator=(const MutterSession &) = delete;

    // Starts mutter in a folder under `work_dir` and waits until Wayland,
    // XWayland and the person's keyboard answer; what went wrong, or an
    // empty text.
    QString start(const QString &work_dir);
    void stop();
    // `base` as a program of the user's GNOME session sees it: WAYLAND_DISPLAY,
    // XWayland's DISPLAY and XAUTHORITY, XDG_SESSION_TYPE=wayland,
    // XDG_CURRENT_DESKTOP=GNOME, and no QT_QPA_PLATFORM.
    QProcessEnvironment session_environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
    // The person types `letters` (lower-case letters, digits, spaces), or
    // presses `chords` in order ("ctrl+a", "BackSpace"); true when mutter
    // took every key.
    bool type(const QString &letters) const;
    bool keys(const QStringList &chords) const;
    // The Wayland clipboard's text, as wl-paste reads it.
    QString wayland_clipboard() const;
    QString log() const;

    // The portal backends the desktop has, by their files' names in
    // /usr/share/xdg-desktop-portal/portals ("gnome.portal"), and no others:
    // xdg-desktop-portal would otherwise fall back to whatever other desktops
    // installed. Portals already running are ended, so the next call starts
    // them afresh with this choice. What went wrong, or an empty text.
    QString use_portals(const QStringList &portal_files);
    // The process of a running service the bus started
    // ("org.freedesktop.impl.portal.desktop.gnome"), or 0.
    qint64 service_pid(const QString &service) const;

private:
    bool _press(const std::vector<std::vector<uint32_t>> &chords) const;
    // Ends the named services the bus started, if they run.
    void _end_services(const QStringList &services);

    PrivateSessionBus &_bus;
    QString _root;
    QString _runtime;
    QString _portal_dir;
    QString _wayland_display;
    QString _x_display;
    QString _x_authority;
    MutterKeyboard _keyboard;  // the person's keyboard
    QStringList _portal_files;
    QProcess _mutter;
};

// The dictation scene (support/wayland_scene.h) on GNOME's compositor.
class MutterScene : public WaylandDesktopScene {
public:
    MutterScene(const QString &work_dir, PrivateSessionBus &bus) : WaylandDesktopScene(work_dir), mutter(bus) {}
    ~MutterScene() override;

    // Starts mutter, the server, the key and the text window.
    QString start(const QString &target_title);
    void stop();

    QProcessEnvironment session_environment() const override { return mutter.session_environment(); }
    // "type TEXT" and "keys CHORD..." of build/tools/wayland_input's arguments.
    bool input(const QStringList &arguments) const override;
    QString desktop_log() const override { return mutter.log(); }

    MutterSession mutter;
};
