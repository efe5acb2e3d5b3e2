#pragma once

#include "support/headless_compositor.h"
#include "support/wayland_scene.h"

#include <QString>

class PrivateSessionBus;

// KDE Plasma's compositor for the tests, as Debian 12 ships it: kwin_wayland
// 5.27 with its virtual (headless) backend and XWayland, on the test's private
// session bus (support/private_session_bus.h), with the real xdg-desktop-portal
// and xdg-desktop-portal-kde activatable there. What it took to run here:
//   - the package gives kwin_wayland a file capability (cap_sys_resource), which
//     this container refuses to execute ("Operation not permitted"); a copy
//     without it runs, and must still be called kwin_wayland, since KWin's Qt
//     platform plugin checks the program's name;
//   - the KDE portal backend is a Qt 5 program: it needs qtwayland5 and
//     QT_QPA_PLATFORM=wayland, or it looks for an X display;
//   - xdg-desktop-portal takes a backend of another desktop when KDE's lacks
//     an interface or does not answer: XDG_DESKTOP_PORTAL_DIR names a folder
//     holding only kde.portal, with XDG_CURRENT_DESKTOP=KDE;
//   - KWin 5.27 hosts kglobalaccel itself (org.kde.kglobalaccel on its bus),
//     so the portal's shortcuts are KWin's own and fire on keys KWin handles;
//   - a person's keys: KWin keeps zwp_virtual_keyboard_v1 to its input
//     methods, but offers its own fake-input protocol (org_kde_kwin_fake_input)
//     to the programs its desktop files name with X-KDE-Wayland-Interfaces
//     (found through /proc/PID/exe); a desktop file in KWin's XDG_DATA_HOME
//     names build/tools/wayland_input, so the permission check stays on, and
//     the KDE portal gets the same protocol for remote control through its own
//     installed desktop file, as on a user's machine;
//   - KWin hands XWayland's display to the programs it starts itself: a small
//     script started that way writes it down for the test.
class KwinSession : public HeadlessCompositor {
public:

    // Starts KWin in a folder under `work_dir`, on `bus` (the process's
    // session bus), makes the portals activatable there, and waits until
    // Wayland and XWayland answer. What went wrong, or an empty text.
    QString start(const QString &work_dir, PrivateSessionBus &bus);

private:
    QString _root;
    QString _runtime;
};

// The dictation scene (support/wayland_scene.h) on KWin. The program sees a
// Plasma 5 session (XDG_CURRENT_DESKTOP=KDE, KDE_SESSION_VERSION=5); its bus
// has no KWallet, so QtKeychain, which prefers KWallet on Plasma but takes the
// Secret Service where no wallet answers, finds the key in the test's keyring.
class KwinScene : public WaylandDesktopScene {
public:
    explicit KwinScene(const QString &work_dir) : WaylandDesktopScene(work_dir) {}
    ~KwinScene() override;

    // Starts KWin on `bus`, the server, the key and the text window.
    QString start(const QString &target_title, PrivateSessionBus &bus);
    void stop();

    QProcessEnvironment program_environment() const override;
    QProcessEnvironment session_environment() const override { return kwin.session_environment(); }
    bool input(const QStringList &arguments) const override { return kwin.input(arguments); }
    QString desktop_log() const override { return kwin.log(); }

    KwinSession kwin;
};
