#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// A real Wayland compositor that a test starts and stops itself (headless
// sway, headless mutter), with XWayland, and the keyboard of the person at
// it: keys that reach the compositor as input of its own, so it decides
// which window gets them.
class WaylandCompositor {
public:
    virtual ~WaylandCompositor() = default;

    // Starts it in a folder under `work_dir` and waits until Wayland and
    // XWayland answer; what went wrong, or an empty text.
    virtual QString start(const QString &work_dir) = 0;
    virtual void stop() = 0;

    // `base` as a program of the user's session on this desktop sees it:
    // WAYLAND_DISPLAY, XWayland's DISPLAY (and what admits to it),
    // XDG_SESSION_TYPE=wayland, and no QT_QPA_PLATFORM, so each program makes
    // its own choice.
    virtual QProcessEnvironment session_environment(
        QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const = 0;

    // The person types `letters` (lower-case letters, digits, spaces), or
    // presses `chords` in order ("ctrl+a", "BackSpace": XKB keysym names
    // joined by "+", with ctrl, alt and shift for the left modifiers). True
    // when the compositor took every key.
    virtual bool type(const QString &letters) const = 0;
    virtual bool keys(const QStringList &chords) const = 0;

    // The Wayland clipboard's text, as wl-paste reads it.
    virtual QString wayland_clipboard() const = 0;
    // The compositor's log, for failure messages.
    virtual QString log() const = 0;
};
