#pragma once

// GNOME's keyboard shortcuts read and written through GSettings (GIO's C
// API, in this process: typed values, the schemas' own descriptions of each
// action for a refusal, and errors as values; no `gsettings` program, which
// GNOME does not promise to be installed). What to write is computed by
// core/gnome_keybindings_core.h.

#include "app/platform/linux/core/gnome_keybindings_core.h"

#include <optional>
#include <string>
#include <vector>

inline constexpr const char *GNOME_MEDIA_KEYS_SCHEMA = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr const char *GNOME_CUSTOM_KEYBINDING_SCHEMA = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

// Whether gsd-media-keys' schemas are installed, so custom shortcuts can be
// written at all.
bool gnome_keybindings_schemas_installed();

// The list of custom entries (paths), as it stands.
std::vector<std::string> gnome_custom_keybinding_paths();

// The entry at `path` (name, command, binding).
GnomeKeybindingEntry gnome_custom_keybinding(const std::string &path);

// Every key the desktop binds: the window manager's, the shell's, mutter's
// and gsd-media-keys' own actions, and each custom entry.
std::vector<GnomeBindingUse> gnome_binding_uses();

// Writes the plan's entries, clears the ones it lets go, then sets the list.
// What went wrong, or an empty text.
std::string write_gnome_keybindings(const GnomeKeybindingPlan &plan);

// Takes the paths of `ours` out of the list and clears those entries. What
// went wrong, or an empty text.
std::string remove_gnome_keybindings(const std::vector<std::string> &ours);
