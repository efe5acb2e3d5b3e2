#pragma once

#include <QString>

// Keys bound in the desktop's own keyboard settings to the program's command
// line, set up for the user where our own shortcuts cannot reach every
// application and the desktop binds keys itself: GNOME without the
// GlobalShortcuts portal (GNOME before 48), through gsd-media-keys' custom
// shortcuts. A press there runs `sonavel --show-hide` or `sonavel --toggle`,
// so holding to talk is not available this way. Elsewhere nothing is offered.

// Whether this desktop offers it.
bool desktop_keybindings_offered();

// Whether the desktop's settings hold ours now.
bool desktop_keybindings_present();

// Creates or updates the desktop's entries for the show/hide shortcut and the
// dictation shortcut (key sequences in the program's text form, e.g. "alt+x";
// an empty one has no entry), leaving the user's other entries alone. Refused,
// with nothing written, for a key the desktop already uses. What went wrong,
// or an empty text.
QString add_desktop_keybindings(const QString &show_hide_keys, const QString &dictation_keys);

// Removes our entries, and only ours. What went wrong, or an empty text.
QString remove_desktop_keybindings();
