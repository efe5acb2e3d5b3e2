#pragma once

// Global shortcuts through the desktop's GlobalShortcuts portal (KDE from
// 5.27, GNOME from 48): each registration is a portal session of its own
// holding one shortcut, with the user's keys as the preferred trigger; the
// desktop may let the user pick others. The shortcut goes with the session
// (KDE 5.27 takes it only there); a portal whose session comes back without
// it is asked for its list, and only where the shortcut is not there either
// to bind it (newer portals, which may show a dialog of their own). Press and
// release both arrive (Activated, Deactivated), so hold to talk works. The
// desktop answers later: registrations return at once, and a binding refused,
// a portal that fails or answers nothing, or a session the desktop ends (the
// user revokes it), is reported through the hook's loss listener; a key held
// at the ending is released.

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
