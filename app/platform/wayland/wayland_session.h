#pragma once

// The Wayland desktop as the program meets it while the pill runs through
// XWayland: one connection of our own to the compositor, made at the first
// need and kept, over which the keys and the clipboard go. The pieces that
// speak the protocols are in core/; what is here chooses among them.

#include <QString>

#include <memory>

class KeystrokeSender;

// Whether the program runs on a Wayland desktop (the compositor's socket is named).
bool wayland_session();

// The keystroke sender of a Wayland desktop, chosen by probing once, in this
// order: the RemoteDesktop portal (GNOME, KDE); the compositor's virtual
// keyboard (wlroots); else none, and the text is left on the clipboard (its
// pastes() answers false). One diagnostic line says which.
std::unique_ptr<KeystrokeSender> wayland_keystroke_sender();

// Waits, one second at most, for the user to let go of the modifiers, as far
// as XWayland can tell; false when they were still held.
bool wait_for_released_modifiers();

// Puts `text` on the Wayland clipboard: through the data-control protocol
// where the compositor offers it, else with wl-copy. True when it got there.
bool set_wayland_clipboard(const QString &text);
