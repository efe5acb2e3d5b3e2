#pragma once

#include "support/headless_compositor.h"

#include <QString>

#include <optional>

// A real Wayland desktop for the tests: headless sway (wlroots' headless
// backend, software rendering, no input devices) with XWayland, started by the
// test itself. sway refuses to run as root, so it runs under the unprivileged
// id 65534 ("nobody", on every Debian system) with a 0700 runtime folder of its
// own; sway's XWayland admits only its own user, so the test's user is let in
// with xhost. The seat has no keyboard or pointer until a program makes a
// virtual one (build/tools/wayland_input does, as a person's hands).
class SwaySession : public HeadlessCompositor {
public:

    // Starts sway in a folder under `work_dir` and waits until Wayland and
    // XWayland answer; what went wrong, or an empty text.
    QString start(const QString &work_dir);

    // The window that has the keyboard focus, as sway's tree says: its title,
    // or no value when none has it.
    std::optional<QString> focused_window_title() const;
    // The Wayland clipboard's text, as wl-paste reads it.
    QString wayland_clipboard() const;
private:
    QString _root;
    QString _runtime;
    QString _ipc_socket;
};
