#pragma once

// Global shortcuts through the desktop's GlobalShortcuts portal (KDE from
// 5.27, GNOME from 48): each registration binds one shortcut in a portal
// session of its own, with the user's keys as the preferred trigger; the
// desktop may let the user pick others. Press and release both arrive
// (Activated, Deactivated), so hold to talk works. The desktop answers
// later, perhaps after a dialog of its own: registrations return at once, and
// a binding refused, or a session the desktop ends (the user revokes it), is
// reported through the hook's loss listener; a key held at the ending is
// released.

#include "app/platform/global_hotkey.h"

#include <QString>

#include <memory>

// Whether the desktop offers the portal.
bool global_shortcuts_portal_available();

// The trigger of `step` as the portal's shortcut texts write it
// ("CTRL+ALT+d", "LOGO+space").
QString portal_trigger(const HotkeyStep &step);

// A hook over the portal. Its callbacks run on the GUI thread.
std::unique_ptr<GlobalHotkeyHook> portal_global_shortcuts_hook();
