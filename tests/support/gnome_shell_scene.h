#pragma once

#include "support/desktop_driver.h"
#include "support/fake_server_process.h"
#include "support/mutter_keyboard.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <memory>
#include <vector>

class PrivateSessionBus;

// GNOME 43 as a person has it, headless: gnome-shell on a virtual monitor
// (mutter's headless backend, software rendering) with XWayland, gsd-media-keys
// running the custom keyboard shortcuts, dconf holding the settings, and the
// desktop portal with GNOME's backend only (the portal falls back to other
// desktops' backends otherwise). Everything talks on the test's private session
// bus (support/private_session_bus.h), whose services this scene provides;
// gnome-shell's logind wants a system bus, and gets an empty private one.
//
// Headless mutter has no keyboard of its own: a session of mutter's own
// RemoteDesktop interface, held by this process, stands in as the person's
// keyboard, and it is made before any client starts so that clients find a
// keymap. gnome-shell starts in the Overview, which holds the keyboard: the
// scene leaves it with Escape.
class GnomeShellScene {
public:
    explicit GnomeShellScene(const QString &work_dir) : _work_dir(work_dir) {}
    ~GnomeShellScene();
    GnomeShellScene(const GnomeShellScene &) = delete;
    GnomeShellScene &operator=(const GnomeShellScene &) = delete;

    // Registers the scene's services on `bus` (dconf, the portal and its GNOME
    // backend, the permission store, the accessibility bus, the keyring), then
    // starts the desktop; what went wrong, or an empty text.
    QString start(PrivateSessionBus &bus);
    void stop();

    // What a program of the user's session sees: the Wayland and XWayland
    // displays, XDG_CURRENT_DESKTOP=GNOME, the session's runtime and config
    // folders (dconf's), HOME, no QT_QPA_PLATFORM.
    QProcessEnvironment session_environment() const;

    // The person presses these keys together and lets go (X keysyms, the
    // modifiers first); false when mutter refused.
    bool press(const std::vector<unsigned> &keysyms);
    // Types plain letters.
    bool type(const QString &letters);

    bool overview_active() const;
    // `gsettings` run with these arguments in the session (dconf): its output.
    QString gsettings(const QStringList &arguments) const;

    // The X clipboard of XWayland, which mutter keeps in step with Wayland's.
    QString clipboard() const;

    // Logs, for failure messages.
    QString log() const;

    QString x_display() const { return _x_display; }
    QString home() const;

private:
    QString _start_shell();
    QString _start_keyboard();

    QString _work_dir;
    QString _runtime;
    QString _x_display;
    std::unique_ptr<PrivateSessionBus> _system;
    QByteArray _system_bus_address;
    QProcess _shell;
    QProcess _media_keys;
    MutterKeyboard _keyboard;  // the person's keyboard
};
