#pragma once

// GNOME's custom keyboard shortcuts, as gsd-media-keys reads them: a list of
// setting paths (org.gnome.settings-daemon.plugins.media-keys
// custom-keybindings), each path an instance of the relocatable schema
// ...media-keys.custom-keybinding with a name, a command and a binding. What
// is computed here (the entries, the merged list, the accelerator text and the
// conflict check) needs no desktop; the adapter reads and writes GSettings.
// Standard C++ and xkbcommon's keysym names only.

#include "app/platform/keysyms.h"

#include <optional>
#include <string>
#include <vector>

inline constexpr const char *GNOME_CUSTOM_KEYBINDINGS_DIR =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

// One of our entries: which of the program's shortcuts, under which name, and
// the command-line option a press runs.
struct GnomeShortcut {
    std::string id;      // the last part of the entry's path: "sonavel-show-hide"
    std::string name;    // what GNOME's settings list shows
    std::string option;  // "--toggle"
    std::string keys;    // the key sequence as the user reads it, for messages
    std::vector<HotkeyStep> steps;  // that sequence, read; empty for none
};

struct GnomeKeybindingEntry {
    std::string path;
    std::string name;
    std::string command;
    std::string binding;
    bool operator==(const GnomeKeybindingEntry &other) const = default;
};

// A desktop action and the accelerators bound to it, as the desktop's
// settings hold them ("<Super>l", "<Primary><Alt>t", "disabled", "").
struct GnomeBindingUse {
    std::string action;  // in words, for the refusal: "Lock screen", "custom shortcut 'Terminal'"
    std::vector<std::string> accelerators;
    std::string path;    // a custom entry's path; empty for the desktop's own actions
};

// The key as GNOME's accelerator text: modifiers first in the order
// <Primary><Shift><Alt><Super>, then the keysym's name ("<Alt>x",
// "<Primary><Shift>space", "<Super>KP_Add"); a character that keymaps hold
// under a legacy keysym by that name ("Cyrillic_zhe", not "U0436"), so GNOME
// finds it on the keyboard. No value for a keysym without a name.
std::optional<std::string> gnome_accelerator(const HotkeyStep &step);

// An accelerator as mutter and GTK read it (modifier names in any case,
// <Control>, <Ctrl>, <Primary>, <Alt>, <Mod1>, <Meta>, <Super>, <Mod4>,
// <Shift>; the key's name in any case) as the program's key. No value for an
// empty or "disabled" entry, a key without a name, a keycode form or a
// modifier the program never uses (<Hyper>, <Mod3>, <Mod5>, <Release>).
// The key comes out lower-case and in its legacy form, as above.
std::optional<HotkeyStep> parse_gnome_accelerator(const std::string &accelerator);

// `argument` as one word of the command line that gsd-media-keys splits with
// g_shell_parse_argv: unchanged when it holds nothing special, otherwise in
// single quotes, a quote inside written '\''. (The daemon doubles every % itself
// before handing the line to GLib's launcher, so % needs nothing here.)
std::string gnome_command_argument(const std::string &argument);

// "<program> <option>", the program quoted as above.
std::string gnome_command(const std::string &program, const std::string &option);

std::string gnome_entry_path(const std::string &id);

// The list with every path of `ours` after the others, each once: what the
// list becomes when ours are added or brought up to date. The user's other
// entries keep their place.
std::vector<std::string> gnome_paths_with(const std::vector<std::string> &current,
                                          const std::vector<std::string> &ours);

// The list without any path of `ours`.
std::vector<std::string> gnome_paths_without(const std::vector<std::string> &current,
                                             const std::vector<std::string> &ours);

// The action among `uses` already bound to `step`, in words, or no value.
std::optional<std::string> gnome_binding_conflict(const HotkeyStep &step, const std::vector<GnomeBindingUse> &uses);

// What adding our shortcuts comes to: the entries to write (one per shortcut
// that has a key), the paths of ours to clear (a shortcut now without a key),
// and the new list; or, when GNOME cannot take them, why, and nothing is
// written.
struct GnomeKeybindingPlan {
    std::vector<GnomeKeybindingEntry> entries;
    std::vector<std::string> cleared;
    std::vector<std::string> paths;
    std::string error;
    bool ok() const { return error.empty(); }
};

// `program` is the program's absolute path; `current` the list as it is;
// `uses` what the desktop binds already (our own entries among them are not
// in the way: they are what gets updated).
GnomeKeybindingPlan plan_gnome_keybindings(const std::string &program, const std::vector<GnomeShortcut> &shortcuts,
                                           const std::vector<std::string> &current,
                                           const std::vector<GnomeBindingUse> &uses);

// Whether XDG_CURRENT_DESKTOP (a colon-separated list, "ubuntu:GNOME") names
// GNOME.
bool is_gnome_desktop(const std::string &current_desktop);
