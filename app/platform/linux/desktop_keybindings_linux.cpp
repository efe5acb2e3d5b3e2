// GNOME's custom shortcuts behind the program's interface: the program's key
// texts read, the entries computed by the core, written through GSettings.

#include "app/platform/desktop_keybindings.h"
#include "app/platform/hotkey_sequence.h"
#include "app/platform/linux/core/gnome_keybindings_core.h"
#include "app/platform/linux/gnome_keybindings_gsettings.h"
#include "app/platform/wayland/portal_global_shortcuts.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>

namespace {

struct OurShortcut {
    const char *id;
    const char *name;
    const char *option;
};
constexpr OurShortcut SHOW_HIDE = {"sonavel-show-hide", "Sonavel: show or hide", "--show-hide"};
constexpr OurShortcut DICTATION = {"sonavel-dictation", "Sonavel: dictation", "--toggle"};

std::vector<std::string> our_paths() { return {gnome_entry_path(SHOW_HIDE.id), gnome_entry_path(DICTATION.id)}; }

// The shortcut's entry as the core takes it, or why its keys cannot be read.
GnomeShortcut gnome_shortcut(const OurShortcut &ours, const QString &keys, QString &error) {
    GnomeShortcut shortcut{ours.id, ours.name, ours.option, keys.trimmed().toStdString(), {}};
    if (keys.trimmed().isEmpty()) return shortcut;
    const HotkeySequence sequence = parse_hotkey_sequence(keys);
    if (!sequence.ok()) error = QStringLiteral("%1 (%2): %3").arg(QLatin1String(ours.name), keys, sequence.error);
    shortcut.steps = sequence.steps;
    return shortcut;
}

}  // namespace

bool desktop_keybindings_offered() {
    // Asked once: neither the desktop nor its portals change during a session.
    static const bool offered = is_gnome_desktop(qgetenv("XDG_CURRENT_DESKTOP").toStdString()) &&
                                gnome_keybindings_schemas_installed() && !global_shortcuts_portal_available();
    return offered;
}

bool desktop_keybindings_present() {
    if (!gnome_keybindings_schemas_installed()) return false;
    const std::vector<std::string> ours = our_paths();
    const std::vector<std::string> listed = gnome_custom_keybinding_paths();
    return std::any_of(listed.begin(), listed.end(),
                       [&](const std::string &path) { return std::find(ours.begin(), ours.end(), path) != ours.end(); });
}

QString add_desktop_keybindings(const QString &show_hide_keys, const QString &dictation_keys) {
    if (!gnome_keybindings_schemas_installed()) return QStringLiteral("GNOME's keyboard shortcut settings are not installed");
    QString error;
    const std::vector<GnomeShortcut> shortcuts = {gnome_shortcut(SHOW_HIDE, show_hide_keys, error),
                                                  gnome_shortcut(DICTATION, dictation_keys, error)};
    if (!error.isEmpty()) return error;
    const std::string program = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    const GnomeKeybindingPlan plan =
        plan_gnome_keybindings(program, shortcuts, gnome_custom_keybinding_paths(), gnome_binding_uses());
    return QString::fromStdString(write_gnome_keybindings(plan));
}

QString remove_desktop_keybindings() {
    if (!gnome_keybindings_schemas_installed()) return {};
    return QString::fromStdString(remove_gnome_keybindings(our_paths()));
}
